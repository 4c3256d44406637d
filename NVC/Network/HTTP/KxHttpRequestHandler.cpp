/*
 * Gives handlers a default reply: nothing is written to the stream.
 */
#include "KxHttpRequestHandler.h"

KxHttpRequestHandler::~KxHttpRequestHandler() = default;

void KxHttpRequestHandler::handleRequest(KxHttpRequest&, KxBStream&) {}
