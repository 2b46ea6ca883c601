// Tarnwick, a personal web server.
#include "server/startup.h"

int main(int argc, char** argv) {
  tarnwick::server::Init();
  return tarnwick::server::Main(argc, argv);
}
