/*
 * Defines the single factory object, constructed when the library is loaded.
 */
#include "KxQRMServiceFactory.h"

KxQRMServiceFactory g_KxQRMServiceFactory;
