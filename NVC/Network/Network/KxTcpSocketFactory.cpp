/*
 * Defines the socket factory's virtual destructor out of line, apart from its class.
 */
#include "KxTcpSocketFactory.h"

KxTcpSocketFactory::~KxTcpSocketFactory() = default;
