// DevodTool's database write over USB through the real PipeBridge (libusb) to the emulated device:
// 1 MiB of database body (goal: at least 0.97 of the pacing limit; see usb_write_rate.h). The
// program links umockdev's preload library first (z31usbemu_inprocess) and makes the emulator
// before the bridge starts libusb.
//
// usage: bench_usb_write_real [body KiB]
#include <stdlib.h>

#include "bench/usb_write_rate.h"
#include "sim/usbemu/usb_emulator.h"

int main(int argc, char** argv) {
    setenv("PIPEBRIDGE_DEVICE", "1209:0001", 1);  // the emulator's ids, whatever is configured
    z31sim::usbemu::UsbEmulator device;
    bench::UsbWriteRun run;
    run.bridge_library = PIPEBRIDGE_LIBRARY;
    run.body = bench::BodyFromArgs(argc, argv);
    run.received = bench::ReceivedBy(device);
    run.figure_name = "usb db write 1 MiB / pacing limit, real bridge";
    run.goal = 0.97;
    return bench::MeasureUsbWrite(run);
}
