/*
 * Hands the command line to ArbiterMain and returns its result.
 */
#include "Global.h"

int main(int argc, char** argv) { return kstr::PolicyBroker::Service::ArbiterMain(argc, argv); }
