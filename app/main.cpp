// The kv3 program: start-up on the GTK/WebKitGTK host.
#include "host/gtk.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
  auto backend = host::gtk::make_backend(std::vector<std::string>(argv, argv + argc));
  kv3::lib::run(*backend, {});
}
