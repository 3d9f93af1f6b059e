// DevodTool's database write over USB: 1 MiB of database body through the simulator's PipeBridge
// to the simulated device (goal: at least 0.99 of the pacing limit; see usb_write_rate.h).
//
// usage: bench_usb_write [body KiB]
#include <unistd.h>

#include <string>

#include "bench/usb_write_rate.h"
#include "sim/usb/z31usb.h"

int main(int argc, char** argv) {
    const std::string socket = "/tmp/bench-usb-" + std::to_string(getpid()) + ".sock";
    setenv("Z31_USB_SOCKET", socket.c_str(), 1);
    z31sim::UsbDevice device(socket);
    bench::UsbWriteRun run;
    run.bridge_library = PIPEBRIDGE_LIBRARY;
    run.body = bench::BodyFromArgs(argc, argv);
    run.received = bench::ReceivedBy(device);
    run.figure_name = "usb db write 1 MiB / pacing limit";
    run.goal = 0.99;
    return bench::MeasureUsbWrite(run);
}
