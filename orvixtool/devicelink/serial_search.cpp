#include "orvixtool/devicelink/serial_search.h"

#include <algorithm>
#include <memory>

namespace devod {

std::vector<std::string> SerialSearch::SearchOrder(const std::vector<std::string>& table,
                                                   const std::optional<std::string>& last) {
    // Each search probes every port, a few seconds a port: the model last used alone when the
    // table still has it, every model otherwise.
    if (last && std::find(table.begin(), table.end(), *last) != table.end()) return {*last};
    return table;
}

namespace {

// What a search run shares between its steps and its end.
struct SearchState {
    std::vector<std::string> models;
    size_t index = 0;
    SerialSearch::Status status;
    std::optional<SerialSearch::Found> found;
};

// The finder's search for the next model it takes; when it finds nothing, the search for the
// model after it follows.
qvclient::Step SearchStep(const std::shared_ptr<SearchState>& state) {
    qvclient::Step step;
    step.what = "device search";
    step.finder_search = true;
    step.request = [state](qvclient::IQvApi& api, int) {
        // A model the finder does not take (unknown, or no port to probe) is passed over.
        for (; state->index < state->models.size(); ++state->index) {
            const std::string& model = state->models[state->index];
            if (api.ReqFindDevice(model) == 1) {
                if (state->status) state->status("Searching the serial ports for " + model);
                return 1;
            }
        }
        return 0;
    };
    step.end = [state](const qvclient::StepEnd& end, qvclient::Runner& run) {
        if (end.api.GetFoundDeviceCount() > 0) {
            state->found =
                SerialSearch::Found{end.api.GetFoundDevicePort(0), state->models[state->index]};
            return true;
        }
        if (++state->index < state->models.size()) run.AddNext(SearchStep(state));
        return true;
    };
    return step;
}

}  // namespace

void SerialSearch::Start(std::vector<std::string> models, Status status, Done done) {
    auto state = std::make_shared<SearchState>();
    state->models = std::move(models);
    state->status = std::move(status);
    run_.Start(
        0, [&](qvclient::Runner& run) { run.Add(SearchStep(state)); },
        [state, done = std::move(done)](const qvclient::Runner&) {
            // Found, or every model searched (or passed over) without a device.
            state->status = nullptr;
            if (done) done(state->found);
        });
}

}  // namespace devod
