// Built into every sanitized program that loads the web engine.
//
// The web engine's JavaScript library is built without run-time type information and shares
// libstdc++'s inline shared_ptr code with us; when it drops its last reference it can land in our
// instrumented copy of `_Sp_counted_base::_M_release_last_use_cold`, whose vptr check then fails on
// an object that has no type information to check. That one function's vptr check is suppressed
// (scripts/ubsan.supp); every other check stays on. UBSAN_OPTIONS still overrides flag by flag.
extern "C" const char* __ubsan_default_options() {
    return "suppressions=" VORN_UBSAN_SUPPRESSIONS;
}
