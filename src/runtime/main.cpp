// The entry point: put the process into a known state, then run the launch
// road, which ends in the companion or in an exit of its own.
#include "launcher/launcher.h"
#include "runtime/thread.h"

int main(int, char**) {
  velquin::record_main_thread();
  velquin::run_launcher();
}
