/*
 * Exposes the library's C calls through QvLibApi with std::string and vectors. Most methods
 * forward a single call, and text results become strings, with null read as empty. Settings and
 * user points are copied between vectors and the library's per-port lists. The requests that
 * exchange those lists with the device are separate methods.
 */
#include "common/qvclient/qv_api.h"

#include <cstring>

#include "qvlib/session/qvlib.h"

namespace qvclient {

// Lists are equal only with the same length and every pair at the same index matching on each
// compared field; the same points in another order count as different.
bool SamePoints(const std::vector<UserPointEntry>& a, const std::vector<UserPointEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const UserPointEntry& x = a[i];
        const UserPointEntry& y = b[i];
        if (x.w0Bits0to3 != y.w0Bits0to3 || x.w0Bits4to9 != y.w0Bits4to9 ||
            x.w0Bits10to15 != y.w0Bits10to15 || x.w1Bits0to1 != y.w1Bits0to1 ||
            x.w1Bits2to5 != y.w1Bits2to5 || x.w1Bits6to10 != y.w1Bits6to10 ||
            x.w1Bits11to15 != y.w1Bits11to15 || x.word2 != y.word2 || x.latitude != y.latitude ||
            x.word5 != y.word5 || x.longitude != y.longitude || x.direction != y.direction ||
            x.word9 != y.word9 || x.word10 != y.word10) {
            return false;
        }
    }
    return true;
}

namespace {

// A null pointer becomes an empty string, since building std::string from nullptr is undefined.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Reads count(port) entries by index from 0 to n-1; a count of 0 gives an empty vector. Each get
// result is stored as returned.
std::vector<int> List(int port, unsigned (*count)(int), int (*get)(int, int)) {
    std::vector<int> values;
    const unsigned n = count(port);
    for (unsigned i = 0; i < n; ++i) values.push_back(get(port, static_cast<int>(i)));
    return values;
}

// Clearing before adding leaves the library list equal to `values` in order; an empty vector
// leaves it empty. Neither call's return code is checked.
void SetList(int port, const std::vector<int>& values, int (*delete_all)(int),
             int (*add)(int, int)) {
    delete_all(port);
    for (int v : values) add(port, v);
}

}  // namespace

std::vector<std::string> QvLibApi::ModelNames() {
    std::vector<std::string> names;
    char name[256];
    // Names are asked for by index until GetModelName returns a negative value; each goes through
    // a 256-byte buffer and is copied up to its terminating NUL.
    for (int i = 0; ::GetModelName(i, name, sizeof name) >= 0; ++i) names.emplace_back(name);
    return names;
}

int QvLibApi::OpenDevice(const std::string& model, int port) {
    return ::OpenDevice(model.c_str(), port);
}
int QvLibApi::CloseDevice(int port) { return ::CloseDevice(port); }
int QvLibApi::GetQueryState(int port) { return ::GetQueryState(port); }
int QvLibApi::GetQueryResult(int port) { return ::GetQueryResult(port); }
int QvLibApi::GetQueryProgressMin(int port) { return ::GetQueryProgressMin(port); }
int QvLibApi::GetQueryProgressMax(int port) { return ::GetQueryProgressMax(port); }
int QvLibApi::GetQueryProgressPos(int port) { return ::GetQueryProgressPos(port); }
int QvLibApi::GetOpenDeviceError(int port) { return ::GetOpenDeviceError(port); }
int QvLibApi::ReqGetDeviceMode(int port) { return ::ReqGetDeviceMode(port); }
int QvLibApi::GetDeviceModeResult(int port) { return ::GetDeviceModeResult(port); }
int QvLibApi::ReqSetDeviceDNMode(int port) { return ::ReqSetDeviceDNMode(port); }
int QvLibApi::ReqResetDevice(int port) { return ::ReqResetDevice(port); }
int QvLibApi::ReqEraseFW(int port) { return ::ReqEraseFW(port); }
int QvLibApi::ReqEraseDB(int port) { return ::ReqEraseDB(port); }
int QvLibApi::ReqEraseVOC(int port) { return ::ReqEraseVOC(port); }
int QvLibApi::ReqEraseBootloader(int port) { return ::ReqEraseBootloader(port); }
int QvLibApi::ReqEraseAll(int port) { return ::ReqEraseAll(port); }
int QvLibApi::ReqWriteFW(int port, const std::string& path) {
    return ::ReqWriteFW(port, path.c_str());
}
int QvLibApi::ReqWriteDB(int port, const std::string& path) {
    return ::ReqWriteDB(port, path.c_str());
}
int QvLibApi::ReqWriteVOC(int port, const std::string& path) {
    return ::ReqWriteVOC(port, path.c_str());
}
int QvLibApi::ReqWriteBootloader(int port, const std::string& path) {
    return ::ReqWriteBootloader(port, path.c_str());
}
// Text covers a null verdict; the characters are copied into the returned string at once.
std::string QvLibApi::GetWriteVerdict(int port) { return Text(::GetWriteVerdict(port)); }
int QvLibApi::ReqSetSerialNumber(int port, const std::string& serial_number) {
    return ::ReqSetSerialNumber(port, serial_number.c_str());
}
int QvLibApi::ReqEraseSerialNumber(int port) { return ::ReqEraseSerialNumber(port); }
int QvLibApi::ReqViewQC(int port) { return ::ReqViewQC(port); }
std::string QvLibApi::GetViewQC(int port) { return Text(::GetViewQC(port)); }
int QvLibApi::ReqQCTestResult(int port) { return ::ReqQCTestResult(port); }
int QvLibApi::GetQCTestResult(int port) { return ::GetQCTestResult(port); }
int QvLibApi::ReqGetFWVersion(int port) { return ::ReqGetFWVersion(port); }
int QvLibApi::ReqGetDBVersion(int port) { return ::ReqGetDBVersion(port); }
int QvLibApi::ReqGetSerialNumber(int port) { return ::ReqGetSerialNumber(port); }
int QvLibApi::ReqGetVOCVersion(int port) { return ::ReqGetVOCVersion(port); }
int QvLibApi::ReqGetDeviceID(int port) { return ::ReqGetDeviceID(port); }
std::string QvLibApi::GetVersionResult(int port) { return Text(::GetVersionResult(port)); }
int QvLibApi::ReqGetUserSetting(int port) { return ::ReqGetUserSetting(port); }
int QvLibApi::ReqSetUserSetting(int port) { return ::ReqSetUserSetting(port); }
int QvLibApi::GetUserSettingWord(int port, int index) { return ::GetUserSettingWord(port, index); }
int QvLibApi::ReqGetUserDB(int port) { return ::ReqGetUserDB(port); }
int QvLibApi::ReqSetUserDB(int port) { return ::ReqSetUserDB(port); }

// The six lists are read in SettingsLists' aggregate order, the same lists SetSettings writes back
// by member name.
SettingsLists QvLibApi::GetSettings(int port) {
    return {List(port, ::GetUserSpeedCount, ::GetUserSpeed),
            List(port, ::GetWarningBySecondCount, ::GetWarningBySecond),
            List(port, ::GetSpeedUnitCount, ::GetSpeedUnit),
            List(port, ::GetGMTCount, ::GetGMT),
            List(port, ::GetSummerTimeCount, ::GetSummerTime),
            List(port, ::GetTimeSetCount, ::GetTimeSet)};
}

// Each list is cleared and refilled in turn, so a list left empty in `s` clears that setting on
// the library side.
void QvLibApi::SetSettings(int port, const SettingsLists& s) {
    SetList(port, s.speeds, ::DeleteAllUserSpeeds, ::AddUserSpeed);
    SetList(port, s.warning, ::DeleteAllWarningBySeconds, ::AddWarningBySecond);
    SetList(port, s.unit, ::DeleteAllSpeedUnit, ::AddSpeedUnit);
    SetList(port, s.gmt, ::DeleteAllGMT, ::AddGMT);
    SetList(port, s.summer, ::DeleteAllSummerTime, ::AddSummerTime);
    SetList(port, s.clock, ::DeleteAllTimeSet, ::AddTimeSet);
}

std::vector<UserPointEntry> QvLibApi::GetUserPoints(int port) {
    // The vector is sized from GetUserDBCount; entries start value-initialized and GetUserDB fills
    // each in place by index.
    std::vector<UserPointEntry> points(::GetUserDBCount(port));
    for (size_t i = 0; i < points.size(); ++i) ::GetUserDB(port, static_cast<int>(i), &points[i]);
    return points;
}

// Replaces the library's user points: all are deleted first, then each is added by pointer in
// vector order.
void QvLibApi::SetUserPoints(int port, const std::vector<UserPointEntry>& points) {
    ::DeleteAllUserDBs(port);
    for (const UserPointEntry& p : points) ::AddUserDB(port, &p);
}

// Unlike the rest, the search calls take no port; found devices are read by index up to
// GetFoundDeviceCount.
int QvLibApi::ReqFindDevice(const std::string& model) { return ::ReqFindDevice(model.c_str()); }
int QvLibApi::FindDeviceState() { return ::FindDeviceState(); }
int QvLibApi::GetFoundDeviceCount() { return ::GetFoundDeviceCount(); }
int QvLibApi::GetFoundDevicePort(int index) { return ::GetFoundDevicePort(index); }

}  // namespace qvclient
