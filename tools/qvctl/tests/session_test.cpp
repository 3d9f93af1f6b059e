/*
 * Tests how a Session ends commands, using a ScriptedQvApi whose replies are set per request name.
 * The table test runs each case's action against its script, timeout and stop flag. It expects
 * every case to throw a Failure with the given exit code and message, and fails any case whose
 * action returns normally. The second test shows that, with nothing scripted, the mode check reads
 * mode 2 and sends no request beyond ReqGetDeviceMode.
 */
#include "session.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/qvclient/testsupport/scripted_qv_api.h"

namespace qvctl {
namespace {

using qvclient::IQvApi;
using Reply = qvclient::ScriptedQvApi::Reply;

// The way a request's end, a refusal, the deadline and a stop end a command: its exit code and
// text, as the user sees them.
TEST(SessionTest, EndsACommandWithTheExitCodeAndTextOfHowItsRequestEnded) {
    // The mode check; the cases below script both ReqGetDeviceMode and ReqSetDeviceDNMode for it.
    const std::function<void(Session&)> ensure = [](Session& s) { s.EnsureDownloadMode(); };
    const std::function<void(Session&)> erase = [](Session& s) {
        s.MustRun("erase db", &IQvApi::ReqEraseDB);
    };
    // `script` maps a request name to the replies the fake gives for it; `code` and `message` are
    // what the thrown Failure must carry.
    struct Case {
        const char* name;
        std::map<std::string, std::vector<Reply>> script;
        std::function<void(Session&)> action;
        // The session's timeout; only the deadline case lowers it, to 0.05 s.
        double timeout_s;
        // Copied into g_stop before the session runs, so the command sees the stop at its first
        // poll.
        bool stop;
        int code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no mode and no switch",
         {{"ReqGetDeviceMode", {{.result = 2, .mode = 0}}},
          {"ReqSetDeviceDNMode", {{.result = 2}}}},
         ensure,
         60,
         false,
         kExitNoDevice,
         "no device answers on COM7"},
        {"normal mode, no switch",
         {{"ReqGetDeviceMode", {{.mode = 1}}}, {"ReqSetDeviceDNMode", {{.result = 2}}}},
         ensure,
         60,
         false,
         kExitDeviceFailure,
         "the device did not enter download mode"},
        {"switch not taken",
         {{"ReqGetDeviceMode", {{.mode = 1}}}, {"ReqSetDeviceDNMode", {{.accepted = false}}}},
         ensure,
         60,
         false,
         kExitDeviceFailure,
         "the library did not accept the switch to download mode request"},
        {"device failure",
         {{"ReqEraseDB", {{.result = 2}}}},
         erase,
         60,
         false,
         kExitDeviceFailure,
         "the device reported a failure: erase db"},
        {"deadline",
         {{"ReqEraseDB", {{.polls = 1 << 30}}}},
         erase,
         0.05,
         false,
         kExitTimeout,
         "time-out during erase db"},
        {"stop",
         {{"ReqEraseDB", {{.polls = 1 << 30}}}},
         erase,
         60,
         true,
         kExitInterrupted,
         "interrupted during erase db"},
    };
    // g_stop is a process-wide flag, so each case sets it and clears it after, keeping the stop
    // case out of later cases and tests.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvclient::ScriptedQvApi api;
        for (const auto& [request, replies] : c.script) api.Script(request, replies);
        g_stop = c.stop;
        // Port 7 is why the no-device message names COM7.
        Session session("Z31STD", 7, c.timeout_s, /*held=*/true, api);
        // With polls of 1 << 30, the request never ends on its own, so only the deadline or the
        // stop ends it; a 1 ms interval keeps the 0.05 s deadline case short.
        session.SetPollInterval(std::chrono::milliseconds(1));
        try {
            c.action(session);
            // Reached only when the action returned without throwing.
            ADD_FAILURE() << "the command went on";
        } catch (const Failure& f) {
            EXPECT_EQ(f.code, c.code);
            EXPECT_EQ(f.message, c.message);
        }
        g_stop = false;
    }
}

TEST(SessionTest, ModeCheckFindingDownloadModeSendsNoSwitch) {
    qvclient::ScriptedQvApi api;
    Session session("Z31STD", 7, 60, /*held=*/true, api);
    EXPECT_EQ(session.EnsureDownloadMode(), 2);
    EXPECT_EQ(api.calls, std::vector<std::string>{"ReqGetDeviceMode"});
}

}  // namespace
}  // namespace qvctl
