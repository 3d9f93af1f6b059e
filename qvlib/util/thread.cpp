/*
 * Records Run's exit code before releasing ended_, so a HasEnded reader sees it.
 */
#include "qvlib/util/thread.h"

namespace util {

CThread::~CThread() {
    if (HasThread()) Join();
}

uint32_t CThread::Body() {
    exit_code_ = Run();
    ended_.store(true, std::memory_order_release);
    return exit_code_;
}

}  // namespace util
