// catenginesim [--address A] [--port N] [--table FILE]: serves the
// categorisation-engine line protocol on a loopback address (default
// 127.0.0.1, port 17868; 0 picks one) until SIGTERM or SIGINT. Prints
// "port N" once it listens.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "CatEngineSim.h"

int main(int argc, char** argv) {
  unsigned long port = 17868;
  std::string tablePath;
  std::string address = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--port" || arg == "--table" || arg == "--address") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--address") {
        address = value;
        continue;
      }
      if (arg == "--table") {
        tablePath = value;
        continue;
      }
      char* end = nullptr;
      port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port > 65535) {
        std::cerr << "catenginesim: invalid port " << value << "\n";
        return 2;
      }
    } else {
      std::cerr << "usage: catenginesim [--address A] [--port N] [--table FILE]\n";
      return 2;
    }
  }
  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    kxpeers::CatEngineTable table;
    if (!tablePath.empty()) {
      std::ifstream in(tablePath);
      if (!in) {
        std::cerr << "catenginesim: cannot read " << tablePath << "\n";
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      table = kxpeers::CatEngineTable::FromJson(text.str());
    }
    kxpeers::CatEngineSim sim(std::move(table), static_cast<std::uint16_t>(port), address);
    std::cout << "port " << sim.port() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "catenginesim: " << e.what() << "\n";
    return 1;
  }
}
