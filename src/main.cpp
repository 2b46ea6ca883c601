// Tarnwick, a personal web server.
#include "base/panic.h"
#include "server/helpers.h"
#include "server/startup.h"

#include <string>

int main(int argc, char** argv) {
  try {
    tarnwick::server::Init();
    return tarnwick::server::Main(argc, argv);
  } catch (const tarnwick::Panic& fault) {
    // A fault raised outside every request (during start-up) stops the server with its text, as
    // every other start-up failure does, instead of aborting the process.
    tarnwick::server::halt(std::string("Tarnwick stopped on a fault: ") + fault.what());
  }
}
