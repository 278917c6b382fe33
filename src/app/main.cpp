// brelna-connect-desktop: start-up, then the window shell's event loop.

#include <cstdio>

#include "app/clock.hpp"
#include "app/startup.hpp"
#include "platform/credential_store.hpp"

int main() {
  using namespace didazur;
  // Declared before the application: locals are destroyed in reverse order, so the store outlives
  // the application that was given it.
  auto credentials = platform::make_system_credential_store();
  app::Application application({.credentials = *credentials, .now_epoch_sec = app::now_epoch_sec()});
  std::fprintf(stderr, "brelna-connect-desktop: this build has no window shell yet\n");
  return 1;
}
