// serve: the line's dashboard over HTTP until SIGINT or SIGTERM.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "command.h"
#include "dashboard/server.h"

namespace qvctl {
namespace {

std::vector<std::string> g_allowed_hosts;

void AddServeOptions(CLI::App& cmd) {
    cmd.add_option("--listen",
                   "address to listen on, HOST:PORT or [IPv6]:PORT; keep it on loopback, or "
                   "behind the site's proxy")
        ->default_str("127.0.0.1:8080");
    cmd.add_option("--allow-host", g_allowed_hosts,
                   "a host name the page is opened by (repeatable); the listen address, "
                   "localhost and address literals always are, others are refused");
}

std::string Given(const CLI::App& cmd, const char* name, const std::string& fallback) {
    const CLI::Option* option = cmd.get_option(name);
    return option->count() > 0 ? option->as<std::string>() : fallback;
}

int RunServe(const CommandRun& run) {
    std::string error;
    const auto listen =
        dashboard::ParseListenAddress(Given(run.cmd, "--listen", "127.0.0.1:8080"), &error);
    if (!listen) throw Failure{kExitUsage, error};
    dashboard::ServerOptions options;
    options.listen = *listen;
    options.records_url = run.opts.records_url;  // the global --records or QVCTL_RECORDS
    options.allowed_hosts = g_allowed_hosts;
    auto server = dashboard::Server::Start(options, &error);
    if (!server) throw Failure{kExitNoDevice, error};

    const std::string host =
        listen->host.find(':') != std::string::npos ? "[" + listen->host + "]" : listen->host;
    const std::string url = "http://" + host + ":" + std::to_string(server->port()) + "/";
    if (run.out.json_mode()) {
        std::fprintf(g_out, "%s\n",
                     Output::json{{"event", "listening"}, {"url", url}}.dump().c_str());
        std::fflush(g_out);
    } else {
        run.out.Line("serving the dashboard on " + url + " (Ctrl-C stops it)");
    }
    run.out.Field("url", url);
    while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A request stuck in a store that does not answer must not keep the process: it ends
    // without waiting for it (nothing of the store is changed by the dashboard).
    if (!server->StopWithin(std::chrono::milliseconds(1500))) {
        run.out.Finish(kExitOk);
        std::fflush(nullptr);
        std::_Exit(kExitOk);
    }
    return run.out.Finish(kExitOk);
}

}  // namespace

std::vector<Command> ServeCommands() {
    Command serve{"serve",
                  "serve the line's dashboard (every station's ports live, first-pass yield per "
                  "station and hour, latest failures) as a page and as JSON under /api/; runs "
                  "until SIGINT or SIGTERM and then ends with 0"};
    serve.add_options = AddServeOptions;
    serve.run = RunServe;
    serve.bounds_its_jobs = true;  // it runs until stopped: no overall time-out
    return {serve};
}

}  // namespace qvctl
