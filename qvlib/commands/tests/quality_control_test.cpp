// Serial number writes and the quality-control reports, on a scripted device in virtual time.
#include "qvlib/commands/quality_control.h"

#include <cstring>
#include <string>
#include <vector>

#include "qvlib/commands/tests/scripted_session.h"

namespace {

using Writes = std::vector<std::string>;

// Each test opens a scripted session on a Z40PRO. Its clock advances only through pauses and read
// timeouts, so Now() checks exact timing.
class QualityControlTest : public ScriptedSessionTest {
protected:
    void SetUp() override { Open("Z40PRO"); }
    std::string View() { return GetViewQC(device.port()); }
    // Returns -1 when the request is not accepted, else the command's result from Await (1
    // success, 2 failure).
    int SetSerial(const char* number) {
        if (ReqSetSerialNumber(device.port(), number) != 1) return -1;
        return Await();
    }
};

// Builds a report of body + 17 bytes: a 12-byte start line and a 5-byte END line. For example,
// Report(1500) is 1517 bytes, which fits the 2048-byte reply buffer.
std::string Report(size_t body) { return "$GPSRESULT\r\n" + std::string(body, 'r') + "END\r\n"; }

}  // namespace

TEST_F(QualityControlTest, SerialNumberIsWrittenAfterItsCommandAndConfirmation) {
    device.Answer("A1234\r", "\r\nCompleted!\r\nQV>>", 300);
    EXPECT_EQ(SetSerial("A1234"), 1);
    EXPECT_EQ(device.Writes(), (Writes{"wsmt\r", "y", "A1234\r"}));
    // The number goes out at 200 ms and its answer is due at 500 ms, so it already waits when the
    // read starts at 700 ms and adds no time.
    EXPECT_EQ(Now(), 700u);  // 100, 100 and 500 ms pauses before the read
}

TEST_F(QualityControlTest, SerialNumberRefusedWithEraseFirstFailsEvenBesideCompleted) {
    device.Answer("A1\r", "EraseFirst!\r\nCompleted!\r\n");
    // EraseFirst! fails even beside Completed!, and a reply without Completed! fails too.
    EXPECT_EQ(SetSerial("A1"), 2);
    device.Answer("A1\r", "\r\nQV>>");
    EXPECT_EQ(SetSerial("A1"), 2);
    EXPECT_EQ(SetSerial(nullptr), -1);  // no number: refused, nothing sent
    // Six writes means three for each of the two accepted calls, and none for the refused one.
    EXPECT_EQ(device.Writes().size(), 6u);
}

TEST_F(QualityControlTest, SerialNumberEraseSendsItsCommandAndConfirmation) {
    device.Answer("y", "Completed!");
    EXPECT_EQ(Run(ReqEraseSerialNumber), 1);
    EXPECT_EQ(device.Writes(), (Writes{"esmt\r", "y"}));
}

// Text before the start marker and after the end marker, such as QV>>, is left out.
TEST(QcViewReport, ReportRunsFromItsStartMarkerThroughItsEndMarker) {
    char view[qv::CReqViewQC::kViewSize] = "old";
    EXPECT_TRUE(qv::CReqViewQC::ExtractReport("junk$GPSRESULT\r\nfix ok\r\nEND\r\nQV>>", view));
    EXPECT_STREQ(view, "$GPSRESULT\r\nfix ok\r\nEND\r\n");
    // An end marker before the start only does not count; neither does a missing one.
    for (const char* reply : {"END\r\n$GPSRESULT\r\nfix", "$GPSRESULT\r\nfix END", "END\r\n"}) {
        std::strcpy(view, "old");
        EXPECT_FALSE(qv::CReqViewQC::ExtractReport(reply, view)) << reply;
        EXPECT_STREQ(view, "old");
    }
}

TEST_F(QualityControlTest, QcViewLongerThanItsTextIsCut) {
    std::string report = Report(1500);
    device.Answer("$viewqc\r", report, 200);
    EXPECT_EQ(Run(ReqViewQC), 1);
    // The full 1517-byte report arrives within the 500 ms read but keeps only 1023 bytes, one
    // fewer than kViewSize.
    EXPECT_EQ(View(), report.substr(0, 1023));
}

TEST_F(QualityControlTest, QcViewWithoutItsEndLeavesTheTextEmpty) {
    device.Answer("$viewqc\r", Report(10));
    ASSERT_EQ(Run(ReqViewQC), 1);
    device.Answer("$viewqc\r", "$GPSRESULT\r\nno end");
    // The failed run leaves GetViewQC empty rather than showing the earlier report.
    EXPECT_EQ(Run(ReqViewQC), 2);
    EXPECT_EQ(View(), "");
    // A report later than the 100 ms pause and the 500 ms read is no report.
    device.Answer("$viewqc\r", Report(10), 700);
    EXPECT_EQ(Run(ReqViewQC), 2);
}

TEST_F(QualityControlTest, QcVerdictIsSearchedPassThenFailThenNotDone) {
    // Verdict codes are 0 pass, 1 fail, 2 not done and 3 unknown.
    EXPECT_EQ(GetQCTestResult(device.port()), 3);  // nothing asked yet
    struct Case {
        const char* reply;
        int verdict;
        int result;
    } cases[] = {{"$FAIL\r\n$PASS\r\n", 0, 1},
                 {"$NOTDONE\r\n$FAIL\r\n", 1, 1},
                 {"$NOTDONE\r\n", 2, 1},
                 {"$PAS\r\n", 3, 2}};
    for (const Case& c : cases) {
        device.Answer("$qcresult\r\n", c.reply);
        EXPECT_EQ(Run(ReqQCTestResult), c.result) << c.reply;
        EXPECT_EQ(GetQCTestResult(device.port()), c.verdict) << c.reply;
    }
}

TEST_F(QualityControlTest, QcCollectionEndsOnAShortReplyAfterTwoSilentReads) {
    device.Answer("$qcresult\r\n", "$FAIL\r\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Run(ReqQCTestResult), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dump[7]: $FAIL\r\n\n");
    EXPECT_EQ(GetQCTestResult(device.port()), 1);
    // The 7 bytes arrive at 0 ms, then two silent reads of 1000 ms each end the gathering at 2000
    // ms.
    EXPECT_EQ(Now(), 2000u);
}

TEST_F(QualityControlTest, QcCollectionWaitsOutOneSilentReadBetweenPieces) {
    device.Answer("$qcresult\r\n", "$NOT");
    device.When("$qcresult\r\n", [&] { device.Send("DONE\r\n", 1500); });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Run(ReqQCTestResult), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetQCTestResult(device.port()), 2);
    // One silent read runs 1000 to 2000 ms. The next read gets DONE at 1500 ms, which resets the
    // count, and two more silent reads end at 3500 ms.
    EXPECT_EQ(Now(), 1500u + 2000u);
}

TEST_F(QualityControlTest, QcCollectionOnSilenceEndsAfterOneReadWithoutVerdict) {
    device.Answer("$qcresult\r\n", "$PASS");
    ASSERT_EQ(Run(ReqQCTestResult), 1);
    device.Answer("$qcresult\r\n", "");
    ::testing::internal::CaptureStdout();
    uint64_t start = Now();
    EXPECT_EQ(Run(ReqQCTestResult), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dump[0]: \n");
    // A reply with no bytes resets the earlier pass to unknown after a single 1000 ms read.
    EXPECT_EQ(GetQCTestResult(device.port()), 3);
    EXPECT_EQ(Now() - start, 1000u);
}

TEST_F(QualityControlTest, QcCollectionEndsAtOnceWhenEnoughHasArrived) {
    device.Answer("$qcresult\r\n", std::string(600, '.') + "$PASS\r\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Run(ReqQCTestResult), 1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetQCTestResult(device.port()), 0);
    // The 607 bytes fill the buffer enough to stop at once, so no read times out.
    EXPECT_EQ(Now(), 0u);
}

TEST(QcWithoutSession, RequestsAreRefusedAndTheVerdictIsUnknown) {
    EXPECT_EQ(ReqViewQC(250), 0);
    EXPECT_EQ(ReqQCTestResult(250), 0);
    EXPECT_EQ(ReqSetSerialNumber(250, "A1"), 0);
    EXPECT_EQ(ReqEraseSerialNumber(250), 0);
    EXPECT_EQ(GetViewQC(250), nullptr);
    EXPECT_EQ(GetQCTestResult(250), 3);
    // Port 250 has no session, and neither does -1.
    EXPECT_EQ(GetQCTestResult(-1), 3);
}

namespace {

// Records each diagnostic with its port; the user pointer passed at installation comes back to
// Handler.
struct Diagnostics {
    std::vector<std::pair<int, std::string>> lines;
    static void Handler(void* user, int port, const char* text) {
        static_cast<Diagnostics*>(user)->lines.emplace_back(port, text);
    }
};

}  // namespace

TEST_F(QualityControlTest, DiagnosticsGoToTheInstalledHandlerWithTheirPortOrToStandardOutput) {
    Diagnostics seen;
    SetDiagnosticHandler(Diagnostics::Handler, &seen);
    device.Answer("y", "\r\nBusy\r\nQV>>", 100);
    EXPECT_EQ(Run(ReqEraseFW), 2);
    device.Answer("$qcresult\r\n", "$PASS\r\n");
    EXPECT_EQ(Run(ReqQCTestResult), 1);
    SetDiagnosticHandler(nullptr, nullptr);
    using Line = std::pair<int, std::string>;
    // The flash erase dump has no newline of its own, while the QC dump adds one after its text.
    EXPECT_EQ(seen.lines, (std::vector<Line>{{device.port(), "dump: \r\nBusy\r\nQV>>"},
                                             {device.port(), "dump[7]: $PASS\r\n\n"}}));

    ::testing::internal::CaptureStdout();
    // With the handler removed, the dump goes to standard output and the recorded lines stay at
    // two.
    EXPECT_EQ(Run(ReqEraseFW), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dump: \r\nBusy\r\nQV>>");
    EXPECT_EQ(seen.lines.size(), 2u);
}
