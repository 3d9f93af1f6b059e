/*
 * JobLog gathers one job's identity, steps, versions and images in a records::Record as the job
 * runs, then hands out copies: Opened() is the in-progress form, Finish() the final one. Versions
 * noted go to the "before" set until AddImage first runs and to the "after" set from then on, so
 * the order of Note and AddImage calls decides which field a reading lands in. Steps form a chain,
 * since starting one closes any still open as passed. FileDigest and HexDigest turn an image file
 * into its size and SHA-256 text.
 */
#include "line/job_log.h"

#include <fstream>
#include <memory>

#include "common/records/store.h"
#include "line/sha256.h"

namespace qvctl {

int64_t SystemWallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string HexDigest(const unsigned char* digest, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        // Each byte gives two digits, high nibble first: 0xA7 becomes "a" then "7".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

bool FileDigest(const std::string& path, std::string* sha256, int64_t* size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Sha256 digest;
    char buffer[65536];
    int64_t total = 0;
    while (in) {
        in.read(buffer, sizeof buffer);
        const std::streamsize n = in.gcount();
        // A short last chunk fails the stream but is still hashed here; the loop then ends on the
        // failed stream.
        if (n <= 0) break;
        if (!digest.Update(buffer, static_cast<size_t>(n))) return false;
        total += n;
    }
    // Only bad() counts as an error, since reaching the end of the file also sets failbit; *size
    // is written only on success.
    if (in.bad() || !digest.Final(sha256)) return false;
    *size = total;
    return true;
}

JobLog::JobLog(const StationInfo& who, std::string port, WallClock clock)
    : clock_(std::move(clock)) {
    record_.id = records::NewRecordId();
    record_.station = who.station;
    record_.operator_name = who.operator_name;
    record_.port = std::move(port);
    record_.started_ms = clock_();
}

void JobLog::Note(Part part, const std::string& text) {
    // wrote_ is set by the first AddImage, so every reading from then on fills the after set.
    Versions& v = wrote_ ? after_ : before_;
    switch (part) {
        case Part::kFirmware: v.firmware = text; break;
        case Part::kDatabase: v.database = text; break;
        case Part::kVoice: v.voice = text; break;
        case Part::kDeviceId: record_.device_id = text; break;
        case Part::kSerialNumber: record_.serial = text; break;
    }
}

void JobLog::StepStarted(const std::string& name) {
    // Starting a step while one is open closes the earlier one as passed with no retries.
    if (step_open_) StepEnded("passed");
    const int64_t now = clock_();
    // Start and end begin equal, so a step that is never ended keeps zero length.
    record_.steps.push_back({name, "", now, now, 0});
    step_open_ = true;
}

void JobLog::StepEnded(const std::string& outcome, int retries) {
    // A second end for the same step is ignored, so its first outcome and end time stay.
    if (!step_open_) return;
    records::Step& step = record_.steps.back();
    step.outcome = outcome;
    step.ended_ms = clock_();
    step.retries = retries;
    step_open_ = false;
}

bool JobLog::AddImage(const std::string& name, const std::string& path) {
    wrote_ = true;
    records::Image image{name, 0, ""};
    // The image is listed by name even when the file cannot be read, with size 0 and an empty
    // digest.
    const bool ok = FileDigest(path, &image.sha256, &image.size);
    record_.images.push_back(std::move(image));
    return ok;
}

void JobLog::SetQc(const std::string& verdict, const std::string& report) {
    // Empty arguments leave an earlier verdict or report in place.
    if (!verdict.empty()) record_.qc_verdict = verdict;
    if (!report.empty()) record_.qc_report = report;
}

std::string JobLog::Text(const Versions& v) {
    // Nothing known gives an empty string; otherwise a missing part shows as "-", so firmware
    // "1.2" alone gives "1.2/-/-".
    if (v.firmware.empty() && v.database.empty() && v.voice.empty()) return "";
    const auto part = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    return part(v.firmware) + "/" + part(v.database) + "/" + part(v.voice);
}

records::Record JobLog::Opened() const {
    records::Record r = record_;
    // A reserved number takes the place of the serial noted so far.
    r.serial = reserved_.empty() ? record_.serial : reserved_;
    r.version_before = Text(before_);
    r.outcome = "interrupted";
    r.reason = "interrupted: the job on " + r.port + " did not end";
    if (!reserved_.empty()) r.reason += "; serial number " + reserved_ + " was reserved for it";
    r.ended_ms = 0;
    return r;
}

records::Record JobLog::Finish(const std::string& outcome, const std::string& reason) {
    if (step_open_) StepEnded(outcome);
    records::Record r = record_;
    r.version_before = Text(before_);
    r.version_after = Text(after_);
    r.outcome = outcome;
    // A passing record carries no reason, whatever was passed in.
    r.reason = outcome == "passed" ? "" : reason;
    r.ended_ms = clock_();
    return r;
}

}  // namespace qvctl
