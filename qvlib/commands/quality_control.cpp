/*
 * Sends $viewqc and copies the marked report out of one timed read, or sends $qcresult, gathers
 * the reply over several reads and stores a verdict in test_result_. Each returns kResultSuccess
 * only when the reply holds what it looks for.
 */
#include "qvlib/commands/quality_control.h"

#include <algorithm>
#include <cstring>

#include "qvlib/util/diagnostics.h"

namespace qv {

// Returns false and leaves view_text untouched unless END\r\n follows the $GPSRESULT start. The
// copy keeps both markers and is cut to kViewSize - 1 bytes, so the terminator always fits.
bool CReqViewQC::ExtractReport(const char* reply, char* view_text) {
    const char* start = std::strstr(reply, "$GPSRESULT");
    if (start == nullptr) return false;
    const char* end = std::strstr(start, "END\r\n");
    if (end == nullptr) return false;
    size_t length = static_cast<size_t>(end + std::strlen("END\r\n") - start);
    length = std::min<size_t>(length, kViewSize - 1);
    std::memcpy(view_text, start, length);
    view_text[length] = '\0';
    return true;
}

int CReqViewQC::Execute() {
    SendText("$viewqc\r");  // a failed write shows as a missing reply
    Pause(100);
    ReplyBuffer<2048> reply;
    ReadReply(reply, 500);
    return ExtractReport(reply.text, view_text_) ? kResultSuccess : kResultFailure;
}

// The order decides when several markers appear: a reply holding both $FAIL and $PASS counts as a
// pass.
QcTestResult CReqQCTestResult::Verdict(const char* reply) {
    if (HasMarker(reply, "$PASS")) return kQcPass;
    if (HasMarker(reply, "$FAIL")) return kQcFail;
    if (HasMarker(reply, "$NOTDONE")) return kQcNotDone;
    return kQcUnknown;
}

int CReqQCTestResult::Execute() {
    ReplyBuffer<1024> reply;
    if (!SendText("$qcresult\r\n")) {
        // Nothing was asked, so nothing is known: an earlier query's verdict must not be read as
        // this one's.
        test_result_->store(kQcUnknown, std::memory_order_relaxed);
        return kResultFailure;
    }
    // Counts consecutive reads that bring nothing, and any arrival resets it. A reply that pauses
    // once between pieces is still gathered, while a reply with no byte at all ends at the first
    // silent read.
    int silent_reads = 0;
    while (reply.fill < kEnoughBytes) {
        if (AppendReply(reply, kReadTimeoutMs) > 0) {
            silent_reads = 0;
            continue;
        }
        ++silent_reads;
        if (reply.fill == 0 || silent_reads >= kSilentReadsAfterFirstByte) break;
    }
    util::Diagnostic(port_->GetPortNumber(), "dump[%d]: %s\n", static_cast<int>(reply.fill),
                     reply.text);
    QcTestResult verdict = Verdict(reply.text);
    test_result_->store(verdict, std::memory_order_relaxed);
    return verdict != kQcUnknown ? kResultSuccess : kResultFailure;
}

}  // namespace qv
