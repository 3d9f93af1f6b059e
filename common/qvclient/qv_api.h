// The QVLib calls a program makes, behind one small interface: the programs use the library itself
// (QvLibApi), the tests a script. Every call has the meaning and the results of the library's
// export of the same name; lists and texts travel by value.
#pragma once

#include <string>
#include <vector>

#include "qvlib/session/qvlib.h"

namespace qvclient {

// The six settings lists of a session, by value.
struct SettingsLists {
    // Each list is as the session holds it. `speeds` may be shorter than five, since empty speed
    // slots are dropped. The single-value lists hold one value, or none when the device has no
    // value there.
    std::vector<int> speeds, warning, unit, gmt, summer, clock;
    // Compares all six lists element by element.
    bool operator==(const SettingsLists&) const = default;
};

// Whether two lists of user points hold the same points, field by field.
bool SamePoints(const std::vector<UserPointEntry>& a, const std::vector<UserPointEntry>& b);

class IQvApi {
public:
    virtual ~IQvApi() = default;

    // The names of the models a port can be opened as, in table order.
    virtual std::vector<std::string> ModelNames() = 0;
    virtual int OpenDevice(const std::string& model, int port) = 0;
    virtual int CloseDevice(int port) = 0;
    // The runner treats 2 as the port's request having ended and polls again on any other value.
    virtual int GetQueryState(int port) = 0;
    // Read only after the state is 2; the runner counts 1 as success and anything else as failure.
    virtual int GetQueryResult(int port) = 0;
    // The runner passes on pos − min out of max − min: with min 10, max 110 and pos 60 an observer
    // is told 50 of 100.
    virtual int GetQueryProgressMin(int port) = 0;
    virtual int GetQueryProgressMax(int port) = 0;
    virtual int GetQueryProgressPos(int port) = 0;
    virtual int GetOpenDeviceError(int port) = 0;

    virtual int ReqGetDeviceMode(int port) = 0;
    // Read after ReqGetDeviceMode has ended. The recipes take 0 as no device, 1 as normal, 2 as
    // download, and values below 0 or above 3 as unknown.
    virtual int GetDeviceModeResult(int port) = 0;
    // Queued by DownloadModeFirst whenever the check did not find mode 2.
    virtual int ReqSetDeviceDNMode(int port) = 0;
    virtual int ReqResetDevice(int port) = 0;

    virtual int ReqEraseFW(int port) = 0;
    virtual int ReqEraseDB(int port) = 0;
    virtual int ReqEraseVOC(int port) = 0;
    virtual int ReqEraseBootloader(int port) = 0;
    virtual int ReqEraseAll(int port) = 0;
    // UpdateDatabase lets only its database write pass progress on while it runs.
    virtual int ReqWriteFW(int port, const std::string& path) = 0;
    virtual int ReqWriteDB(int port, const std::string& path) = 0;
    virtual int ReqWriteVOC(int port, const std::string& path) = 0;
    virtual int ReqWriteBootloader(int port, const std::string& path) = 0;
    virtual std::string GetWriteVerdict(int port) = 0;

    virtual int ReqSetSerialNumber(int port, const std::string& serial_number) = 0;
    virtual int ReqEraseSerialNumber(int port) = 0;
    virtual int ReqViewQC(int port) = 0;
    virtual std::string GetViewQC(int port) = 0;
    virtual int ReqQCTestResult(int port) = 0;
    virtual int GetQCTestResult(int port) = 0;

    // Each version request leaves its text for GetVersionResult; ReadIdentity reads it in the
    // step's end, before the next request can replace it.
    virtual int ReqGetFWVersion(int port) = 0;
    virtual int ReqGetDBVersion(int port) = 0;
    virtual int ReqGetSerialNumber(int port) = 0;
    virtual int ReqGetVOCVersion(int port) = 0;
    virtual int ReqGetDeviceID(int port) = 0;
    virtual std::string GetVersionResult(int port) = 0;

    // The settings and user point transfers, and the session's lists they fill and send.
    virtual int ReqGetUserSetting(int port) = 0;
    // Sends the lists last given by SetSettings, which WriteSettings calls just before this
    // request.
    virtual int ReqSetUserSetting(int port) = 0;
    virtual int ReqGetUserDB(int port) = 0;
    virtual int ReqSetUserDB(int port) = 0;
    // ReadSettingsWords takes any value outside 0..0xFFFF as "no settings read" and drops the
    // whole read.
    virtual int GetUserSettingWord(int port, int index) = 0;
    // ReadSettings reads these lists only after ReqGetUserSetting ended well.
    virtual SettingsLists GetSettings(int port) = 0;
    virtual void SetSettings(int port, const SettingsLists& settings) = 0;
    virtual std::vector<UserPointEntry> GetUserPoints(int port) = 0;
    virtual void SetUserPoints(int port, const std::vector<UserPointEntry>& points) = 0;

    // The finder belongs to no port. A runner step marked finder_search waits until
    // FindDeviceState() is 2, then reads the found ports by index from 0.
    virtual int ReqFindDevice(const std::string& model) = 0;
    virtual int FindDeviceState() = 0;
    virtual int GetFoundDeviceCount() = 0;
    virtual int GetFoundDevicePort(int index) = 0;
};

// The library itself.
class QvLibApi : public IQvApi {
public:
    std::vector<std::string> ModelNames() override;
    int OpenDevice(const std::string& model, int port) override;
    int CloseDevice(int port) override;
    int GetQueryState(int port) override;
    int GetQueryResult(int port) override;
    int GetQueryProgressMin(int port) override;
    int GetQueryProgressMax(int port) override;
    int GetQueryProgressPos(int port) override;
    int GetOpenDeviceError(int port) override;
    int ReqGetDeviceMode(int port) override;
    int GetDeviceModeResult(int port) override;
    int ReqSetDeviceDNMode(int port) override;
    int ReqResetDevice(int port) override;
    int ReqEraseFW(int port) override;
    int ReqEraseDB(int port) override;
    int ReqEraseVOC(int port) override;
    int ReqEraseBootloader(int port) override;
    int ReqEraseAll(int port) override;
    int ReqWriteFW(int port, const std::string& path) override;
    int ReqWriteDB(int port, const std::string& path) override;
    int ReqWriteVOC(int port, const std::string& path) override;
    int ReqWriteBootloader(int port, const std::string& path) override;
    std::string GetWriteVerdict(int port) override;
    int ReqSetSerialNumber(int port, const std::string& serial_number) override;
    int ReqEraseSerialNumber(int port) override;
    int ReqViewQC(int port) override;
    std::string GetViewQC(int port) override;
    int ReqQCTestResult(int port) override;
    int GetQCTestResult(int port) override;
    int ReqGetFWVersion(int port) override;
    int ReqGetDBVersion(int port) override;
    int ReqGetSerialNumber(int port) override;
    int ReqGetVOCVersion(int port) override;
    int ReqGetDeviceID(int port) override;
    std::string GetVersionResult(int port) override;
    int ReqGetUserSetting(int port) override;
    int ReqSetUserSetting(int port) override;
    int GetUserSettingWord(int port, int index) override;
    int ReqGetUserDB(int port) override;
    int ReqSetUserDB(int port) override;
    SettingsLists GetSettings(int port) override;
    void SetSettings(int port, const SettingsLists& settings) override;
    std::vector<UserPointEntry> GetUserPoints(int port) override;
    void SetUserPoints(int port, const std::vector<UserPointEntry>& points) override;
    int ReqFindDevice(const std::string& model) override;
    int FindDeviceState() override;
    int GetFoundDeviceCount() override;
    int GetFoundDevicePort(int index) override;
};

}  // namespace qvclient
