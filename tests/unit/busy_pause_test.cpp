// For every test of this program: a busy mirror asked again without a Retry-After pauses milliseconds,
// not seconds. Many tests answer 503 to stand for a mirror that fails, and are not about the wait; the
// tests of the wait itself (mirror_hosts_test.cpp) give their hosts' Retry-After, which holds as given.
// A transfer that broke goes on after milliseconds too: many tests cut a body to stand for a mirror
// that fails; the tests of the going on set the pauses they measure on their own client.
#include "vorna/sync/mirror.hpp"

#include <chrono>

namespace {

const bool shortened = [] {
    vorna::set_busy_rule_for_tests(vorna::BusyRule{.first_pause = std::chrono::milliseconds(10)});
    vorna::set_resume_rule_for_tests(vorna::ResumeRule{.first_pause = std::chrono::milliseconds(10)});
    return true;
}();

} // namespace
