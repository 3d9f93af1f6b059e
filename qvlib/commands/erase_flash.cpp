#include "qvlib/commands/erase_flash.h"

#include "qvlib/util/diagnostics.h"

namespace qv {

int CEraseFlash::Execute() {
    SendText(command_text_.c_str());  // a failed write shows as a missing reply
    Pause(100);
    SendText(confirmation_.c_str());
    // The erase takes the device a while before it reports.
    Pause(500);
    Pause(1000);
    ReplyBuffer<1024> reply;
    ReadReply(reply, 1000);
    if (HasMarker(reply.text, "Completed!")) return kResultSuccess;
    util::Diagnostic(port_->GetPortNumber(), "dump: %s", reply.text);
    return kResultFailure;
}

}  // namespace qv
