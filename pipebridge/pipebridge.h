/* libPipeBridge: the USB access library the desktop program loads with dlopen("libPipeBridge.so").
 * Two libraries offer it: the real one in pipebridge/ (libusb) and the simulator's in
 * sim/pipebridge/ (a Unix socket); which one a program loads follows the library search path.
 *
 * open_dev() returns a new descriptor when a device is attached (the caller only closes it), else
 * -1. open_file(name) opens a pipe by the name held in a 32-byte zero-filled buffer: "PIPE00"
 * carries transfers to the device (write/send only), "PIPE01" transfers from it (read only). One
 * write is one transfer and one read returns one transfer. Returns a descriptor or -1 with errno
 * set.
 *
 * A read that finds nothing within its time-out fails with EAGAIN; a read that returns 0 means
 * the device has gone. A write on a PIPE00 whose device has gone fails with EPIPE or ECONNRESET;
 * through write(2) that raises SIGPIPE, so callers use send(..., MSG_NOSIGNAL). */
#ifndef Z31_PIPEBRIDGE_H
#define Z31_PIPEBRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

int open_dev(void);
int open_file(char* name);

typedef int (*PipeBridgeOpenDevFn)(void);
typedef int (*PipeBridgeOpenFileFn)(char* name);

#ifdef __cplusplus
}
#endif

#endif /* Z31_PIPEBRIDGE_H */
