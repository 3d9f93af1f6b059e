/*
 * Builds the part of an open failure message that any system can give, from the library's open
 * error code alone. The per-system OpenFailureText passes through to OpenFailureCommon for every
 * code it does not handle itself.
 */
#include "port_state.h"
#include "qvlib/session/qvlib.h"

namespace qvctl {
namespace {

std::string Models(qvclient::IQvApi& api) {
    std::string names;
    // Joins the library's model names with ", ", for example "A, B".
    for (const std::string& name : api.ModelNames()) names += (names.empty() ? "" : ", ") + name;
    return names;
}

}  // namespace

std::string OpenFailureCommon(qvclient::IQvApi& api, int error, const std::string& where,
                              const std::string& model) {
    switch (error) {
        case QV_OPEN_NO_DEVICE: return "cannot open " + where + ": no such port";
        case QV_OPEN_DENIED: return "cannot open " + where + ": in use by another program";
        case QV_OPEN_NOT_A_PORT: return "cannot open " + where + ": not a serial port";
        case QV_OPEN_ALREADY_OPEN: return "cannot open " + where + ": already open in this program";
        case QV_OPEN_UNKNOWN_MODEL:
            return "cannot open " + where + ": unknown model " + model +
                   " (models: " + Models(api) + ")";
        case QV_OPEN_BAD_MODEL_FILE:
            return "cannot open " + where +
                   ": model.txt in the current folder gives no model "
                   "(a line is NAME,ID,NMEA-BAUD,COMMAND-BAUD)";
        case QV_OPEN_NO_THREAD: return "cannot open " + where + ": no thread could be started";
        // Error 0 means the library named no cause, so the text after the switch lists the likely
        // ones together with the model.
        case 0: break;
        default: return "cannot open " + where + " (error " + std::to_string(error) + ")";
    }
    return "cannot open " + where + " as model " + model +
           " (no such port, in use, or unknown model)";
}

}  // namespace qvctl
