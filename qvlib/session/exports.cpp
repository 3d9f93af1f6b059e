// The exports that open and close ports, tell why an open failed, install the diagnostics
// handler, and report a session's state, result and progress.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qvlib/serial/port_names.h"
#include "qvlib/serial/win_codes.h"
#include "qvlib/session/device_table.h"
#include "qvlib/session/qvlib.h"
#include "qvlib/util/diagnostics.h"

using qv::Devices;

// The open error codes of the public header are the serial layer's and the session's own.
static_assert(QV_OPEN_NO_DEVICE == serial::kErrorFileNotFound);
// A mismatch stops the build, so GetOpenDeviceError can return the table's stored code as it is,
// with no translation.
static_assert(QV_OPEN_DENIED == serial::kErrorAccessDenied);
static_assert(QV_OPEN_NOT_A_PORT == serial::kErrorGenFailure);
static_assert(QV_OPEN_ALREADY_OPEN == qv::kOpenAlreadyOpen);
static_assert(QV_OPEN_UNKNOWN_MODEL == qv::kOpenUnknownModel);
static_assert(QV_OPEN_BAD_MODEL_FILE == qv::kOpenBadModelFile);
static_assert(QV_OPEN_NO_THREAD == qv::kOpenNoThread);

extern "C" {

// IsValidPort subtracts in unsigned arithmetic, so 0 and negative ports wrap to huge values: port
// 0 gives 0u - 1u = 4294967295, not below 256, so only 1 to 256 answer 1.
QV_API int IsPortValid(int port) { return qv::IsValidPort(port) ? 1 : 0; }

// Find returns null both for an invalid port and for a valid one with no session, so either reads
// as 0.
QV_API int IsDeviceOpened(int port) { return Devices().Find(port) != nullptr ? 1 : 0; }

QV_API int OpenDevice(const char* model_name, int port) {
    return Devices().Open(model_name, port) ? 1 : 0;
}

// A session whose thread would not stop is released without being freed and still counts as closed
// here.
QV_API int CloseDevice(int port) { return Devices().Close(port) ? 1 : 0; }

QV_API int GetOpenDeviceError(int port) { return Devices().OpenError(port); }

QV_API int GetModelName(int index, char* buffer, int size) {
    if (buffer == nullptr || size < 1 || index < 0) return -1;
    // Index 0 reloads the model table, so an enumeration that starts at 0 sees the current models;
    // later indices read whatever was loaded last.
    if (index == 0) Devices().Models().Load();
    const std::vector<qv::ModelInfo> rows = Devices().Models().Rows();
    if (static_cast<size_t>(index) >= rows.size()) return -1;
    const std::string& name = rows[static_cast<size_t>(index)].name;
    // Copies at most size - 1 bytes and always terminates, but returns the full name length: a
    // 10-character name with size 4 copies 3 bytes and returns 10, so a result of size or more
    // means truncation.
    const size_t copied = std::min(name.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, name.data(), copied);
    buffer[copied] = '\0';
    return static_cast<int>(name.size());
}

QV_API void SetDiagnosticHandler(QvDiagnosticHandler handler, void* user) {
    util::SetDiagnosticHandler(handler, user);
}

QV_API int GetPortName(int port, char* buffer, int size) {
    if (buffer == nullptr || size < 1 || !qv::IsValidPort(port)) return -1;
    const std::string path = serial::ComPortPath(port);
    if (path.empty()) return -1;
    const size_t copied = std::min(path.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, path.data(), copied);
    buffer[copied] = '\0';
    return static_cast<int>(path.size());
}

// An unopened port gives 0 here and in the getters below, the same as a session reporting 0.
QV_API int GetQueryState(int port) {
    qv::CQv* session = Devices().Find(port);
    return session != nullptr ? session->GetQueryState() : 0;
}

QV_API int GetQueryResult(int port) {
    qv::CQv* session = Devices().Find(port);
    return session != nullptr ? session->GetQueryResult() : 0;
}

QV_API int GetQueryProgressMin(int port) {
    qv::CQv* session = Devices().Find(port);
    return session != nullptr ? static_cast<int>(session->GetMin()) : 0;
}

QV_API int GetQueryProgressMax(int port) {
    qv::CQv* session = Devices().Find(port);
    return session != nullptr ? static_cast<int>(session->GetMax()) : 0;
}

QV_API int GetQueryProgressPos(int port) {
    qv::CQv* session = Devices().Find(port);
    return session != nullptr ? static_cast<int>(session->GetPos()) : 0;
}

}  // extern "C"
