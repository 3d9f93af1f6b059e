// A separate host process for the program tests: finds the device by VID:PID with its own
// libusb, asks for the settings record and prints it as hex. Exit codes: 0 printed, 3 no device,
// 4 a transfer failed, 2 bad arguments.
#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const auto vendor = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 16));
    const auto product = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 16));
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 3;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, vendor, product);
    int code = 3;
    if (h != nullptr && libusb_claim_interface(h, 0) == 0) {
        unsigned char request[] = {0x23, 0x01, 0x01};
        unsigned char reply[4096];
        int n = 0;
        code = 4;
        if (libusb_bulk_transfer(h, 0x01, request, 3, &n, 2000) == 0 &&
            libusb_bulk_transfer(h, 0x81, reply, sizeof reply, &n, 2000) == 0) {
            std::printf("%d:", n);
            for (int i = 0; i < 6 && i < n; ++i) std::printf("%02x", reply[i]);
            std::printf("\n");
            code = 0;
        }
        libusb_release_interface(h, 0);
    }
    if (h != nullptr) libusb_close(h);
    libusb_exit(ctx);
    return code;
}
