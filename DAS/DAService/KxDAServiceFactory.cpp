/*
 * Holds the single factory object, which has static storage duration.
 */
#include "KxDAServiceFactory.h"

KxDAServiceFactory g_KxDAServiceFactory;
