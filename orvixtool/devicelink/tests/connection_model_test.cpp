// The connection model alone: what its listeners are told, and when a device operation may run.
#include "orvixtool/devicelink/connection_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qvclient/testsupport/scripted_qv_api.h"
#include "orvixtool/devicelink/serial_link.h"
#include "orvixtool/testsupport/fake_dialog.h"
#include "orvixtool/testsupport/test_links.h"

namespace devod {
namespace {

using testing::MakeUsbTestLink;

// Each listener is called with the model after every SetState and SetBusy call, and the strings
// record who was called and in what order.
TEST(ConnectionModelTest, ListenersHearEveryChangeInTheOrderTheyWereAdded) {
    ConnectionModel model;
    std::vector<std::string> heard;
    model.AddListener([&](const ConnectionModel& m) {
        // The state is printed as its integer value, and the expectation below fixes Connected at
        // 2.
        heard.push_back("first " + std::to_string(static_cast<int>(m.State())) +
                        (m.Busy() ? " busy" : ""));
    });
    model.AddListener([&](const ConnectionModel&) { heard.push_back("second"); });
    auto usb = MakeUsbTestLink(model);
    model.SetLink(usb.get());  // the link alone is no change to show
    EXPECT_TRUE(heard.empty());
    model.SetState(ConnectionState::Connected);
    model.SetBusy(true);
    model.SetBusy(false);
    // Three changes with two listeners give six entries, with first always before second.
    // SetBusy(false) notifies just as SetBusy(true) does.
    EXPECT_EQ(heard, (std::vector<std::string>{"first 2", "second", "first 2 busy", "second",
                                               "first 2", "second"}));
}

TEST(ConnectionModelTest, ADeviceOperationMayRunOnlyWhenConnectedFreeAndOverItsLink) {
    ConnectionModel model;
    // Ready needs a link whose kind matches the one asked for, so with no link it is false for any
    // kind.
    EXPECT_FALSE(model.Ready(kUsbConnection));  // before any connection
    auto usb = MakeUsbTestLink(model);
    model.SetLink(usb.get());
    model.SetState(ConnectionState::Finding);
    EXPECT_FALSE(model.Ready(kUsbConnection));
    model.SetState(ConnectionState::Connected);
    EXPECT_TRUE(model.Ready(kUsbConnection));
    // The link is USB, so asking for the serial kind fails even while connected and free.
    EXPECT_FALSE(model.Ready(kSerialConnection));
    model.SetBusy(true);
    EXPECT_FALSE(model.Ready(kUsbConnection));
    model.SetBusy(false);
    // Updating blocks operations on its own, with busy already cleared.
    model.SetState(ConnectionState::Updating);
    EXPECT_FALSE(model.Ready(kUsbConnection));
}

TEST(ConnectionModelTest, DisconnectDropsTheKindThePortAndABusyExchange) {
    ConnectionModel model;
    qvclient::ScriptedQvApi qv;
    testing::FakeTimers timers;
    // The serial link is built on port 7, and Port() on the model reads it back through the link
    // once SetLink is called.
    SerialLink serial(timers, qv, model, 7, "Z31STD", std::make_unique<testing::NoDatabaseWrite>());
    model.SetLink(&serial);
    EXPECT_EQ(model.Port(), 7);
    model.SetState(ConnectionState::Connected);
    model.SetBusy(true);
    int told = 0;
    model.AddListener([&](const ConnectionModel& m) {
        ++told;
        // The listener looks at the model from inside the notification, so Disconnect must reset
        // the kind and the busy flag before notifying.
        EXPECT_EQ(m.Kind(), kNoConnection);  // stored before anyone is told
        EXPECT_FALSE(m.Busy());
    });
    model.Disconnect();
    // Disconnect changes the state, kind, busy flag, port and link, yet listeners hear only one
    // change.
    EXPECT_EQ(told, 1);
    EXPECT_EQ(model.State(), ConnectionState::Disconnected);
    EXPECT_EQ(model.Port(), 0);
    EXPECT_EQ(model.Link(), nullptr);
    auto usb = MakeUsbTestLink(model);
    model.SetLink(usb.get());
    EXPECT_EQ(model.Port(), 0);  // a port belongs to a serial link only
}

TEST(ConnectionModelTest, ClearedListenersAreToldNothing) {
    ConnectionModel model;
    int told = 0;
    model.AddListener([&](const ConnectionModel&) { ++told; });
    model.SetConnectedHandler([&](ConnectionModel::ReadsDone) { ++told; });
    // ClearListeners also drops the connected handler, as the count staying at zero shows.
    model.ClearListeners();
    model.SetState(ConnectionState::Connected);
    // The value starts non-empty, so the check below proves the callback was actually called with
    // an empty string.
    std::string problem = "not told";
    model.AnnounceConnected([&](const std::string& p) { problem = p; });
    EXPECT_EQ(told, 0);
    EXPECT_EQ(problem, "");  // nobody reads: nothing failed
}

}  // namespace
}  // namespace devod
