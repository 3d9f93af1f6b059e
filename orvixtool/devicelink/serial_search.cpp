/*
 * Lists the serial ports that exist on this machine, splits them into free and held ones for the
 * owner's question, and then probes the chosen ports strictly one at a time. ProbeNext opens a
 * port, hands it to the timed run with a single answer check, and resumes from that run's
 * completion: it closes the port and either reports it or moves on. Only the port of the current
 * probe is ever open, and `open_port_` records it so that Cancel and the destructor can give it
 * back.
 */
#include "orvixtool/devicelink/serial_search.h"

#include <unistd.h>

#include "common/portusers/port_users.h"
#include "common/qvclient/port_names.h"
#include "common/qvclient/recipes.h"

namespace devod {

namespace {

// Port numbers 1 to 256 are tried; a number with no path, or whose path does not exist, is
// skipped.
constexpr int kLastPort = 256;

}  // namespace

std::vector<SerialPortEntry> ListSerialPorts() {
    std::vector<SerialPortEntry> ports;
    for (int port = 1; port <= kLastPort; ++port) {
        std::string path = qvclient::PortPath(port);
        if (path.empty() || access(path.c_str(), F_OK) != 0) continue;
        // An empty holder text means no other process has the port open, which MakePlan takes as
        // free.
        std::string holder = qvports::NameUsers(qvports::ProcessesUsing(path));
        ports.push_back({port, std::move(path), std::move(holder)});
    }
    return ports;
}

SerialSearch::Plan SerialSearch::MakePlan() const {
    Plan plan;
    // Each port goes to exactly one list, and the lister's order is kept in both.
    for (SerialPortEntry& entry : lister_()) {
        (entry.holder.empty() ? plan.probe : plan.held).push_back(std::move(entry));
    }
    return plan;
}

std::string SerialSearch::HeldText(const Plan& plan) {
    std::string text;
    for (const SerialPortEntry& e : plan.held) {
        text += "COM" + std::to_string(e.port) + "  " + e.path + "  " + e.holder + "\n";
    }
    return text;
}

std::string SerialSearch::PlanText(const Plan& plan, const std::string& model) {
    std::string text = "These serial ports will be opened, one after the other, and asked for a " +
                       model + ":\n\n";
    for (const SerialPortEntry& e : plan.probe) {
        text += "COM" + std::to_string(e.port) + "  " + e.path + "\n";
    }
    if (!plan.held.empty()) text += "\nLeft out, in use by another program:\n\n" + HeldText(plan);
    text +=
        "\nOpening a port can reset a device that is not a Z31. Search these ports?\n"
        "(DISCONNECT stops the search.)";
    return text;
}

void SerialSearch::Start(std::vector<int> ports, std::string model, Status status, Done done) {
    // Closes a port left open by an earlier search and drops its `done`, so that search is never
    // reported.
    Cancel();
    ports_ = std::move(ports);
    model_ = std::move(model);
    status_ = std::move(status);
    done_ = std::move(done);
    ProbeNext();
}

void SerialSearch::ProbeNext() {
    while (!ports_.empty()) {
        const int port = ports_.front();
        ports_.erase(ports_.begin());
        if (status_) status_(port);
        // A port that does not open (anything but 1) is passed over without a probe, and the loop
        // tries the next one.
        if (qv_.OpenDevice(model_, port) != 1) continue;
        open_port_ = port;
        run_.Start(
            port, [](qvclient::Runner& run) { qvclient::CheckDeviceAnswers(run); },
            [this, port](const qvclient::Runner& run) {
                if (run.state() == qvclient::Runner::State::kDone) {
                    // Found: the port is given back, and the connection opens it as its own.
                    CloseProbed();
                    ports_.clear();
                    // `done_` is moved out before the call, so it runs only once, and a Start made
                    // from inside it keeps its own `done`.
                    Done done = std::move(done_);
                    if (done) done(port);
                    return;
                }
                CloseProbed();
                ProbeNext();
            },
            kProbeLimitMs);
        return;
    }
    // The list ran out without an answer; this also happens at once when Start is given no ports.
    Done done = std::move(done_);
    if (done) done(std::nullopt);
}

void SerialSearch::CloseProbed() {
    // Port 0 stands for "nothing open", so a second close does nothing.
    if (open_port_ == 0) return;
    qv_.CloseDevice(open_port_);
    open_port_ = 0;
}

void SerialSearch::Cancel() {
    run_.Cancel();
    ports_.clear();
    done_ = nullptr;
    CloseProbed();
}

}  // namespace devod
