// DevodTool's database write over USB through the real PipeBridge (libusb) to the emulated device:
// 1 MiB of database body at full speed (64-byte packets) and at high speed (512), neither ending a
// full-packet transfer with a zero-length packet (goal for each: at least 0.97 of the pacing
// limit; see usb_write_rate.h). The write counts as done only once the bridge has confirmed that
// the device took every byte. The program links umockdev's preload library first
// (z31usbemu_inprocess) and makes the emulator before the bridge starts libusb.
//
// usage: bench_usb_write_real [body KiB]
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "bench/usb_write_rate.h"
#include "orvixtool/devicelink/pipe_bridge.h"
#include "sim/usbemu/usb_emulator.h"

int main(int argc, char** argv) {
    setenv("PIPEBRIDGE_DEVICE", "1209:0001", 1);  // the emulator's ids: no pair is built in
    z31sim::usbemu::UsbEmulator device;
    devod::PipeBridge::SetLibraryPath(PIPEBRIDGE_LIBRARY);
    const struct {
        bool full_speed;
        const char* name;
    } speeds[] = {
        {true, "usb db write 1 MiB / pacing limit, real bridge, full speed"},
        {false, "usb db write 1 MiB / pacing limit, real bridge, high speed"},
    };
    int code = 0;
    for (const auto& speed : speeds) {
        device.Reshape({.full_speed = speed.full_speed, .zlp_after_full_packet = false});
        device.ClearReceived();
        // The bridge sees the device plugged in anew through its hotplug callback.
        for (int i = 0; i < 300 && !devod::DevicePresent(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        bench::UsbWriteRun run;
        run.bridge_library = PIPEBRIDGE_LIBRARY;
        run.body = bench::BodyFromArgs(argc, argv);
        run.received = bench::ReceivedBy(device);
        run.figure_name = speed.name;
        run.goal = 0.97;
        if (const int result = bench::MeasureUsbWrite(run); result != 0) code = result;
    }
    return code;
}
