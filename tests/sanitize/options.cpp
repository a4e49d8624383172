// SPDX-License-Identifier: MIT
// Linked into the launcher and the unit tests in sanitizer builds only. The
// launcher installs its own SIGSEGV/SIGBUS handler and alternate stack; the
// sanitizer's must stay out of the way for it to behave as in production,
// and so must its SIGFPE handler, which would replace a disposition the
// caller chose (ignored) that the companion must inherit.
// A refused allocation must come back as null, as malloc's would, so that
// the launcher's own report of it can be tested.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:use_sigaltstack=0:detect_leaks=1:allocator_may_return_null=1";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
