/* libPipeBridge: the USB access library the desktop program loads with dlopen("libPipeBridge.so").
 * Two libraries offer it: the real one in pipebridge/ (libusb) and the simulator's in
 * sim/pipebridge/ (a Unix socket); which one a program loads follows the library search path.
 *
 * open_dev() returns a new descriptor when a device is attached (the caller only closes it), else
 * -1. open_file(name) opens a pipe by the name held in a 32-byte zero-filled buffer: "PIPE00"
 * carries transfers to the device (write/send only), "PIPE01" transfers from it (read only).
 * Returns a descriptor or -1 with errno set.
 *
 * PIPE00: one write is one transfer. A write returns once the bridge has taken it, about one
 * transfer ahead of the device. To learn that the device took everything, shut down the writing
 * side (shutdown(fd, SHUT_WR)) after the last write and read one byte: 1 when every byte arrived,
 * 0 (or the end of file) when something was dropped. A write on a PIPE00 whose device has gone,
 * or that dropped a transfer, fails with EPIPE or ECONNRESET; through write(2) that raises
 * SIGPIPE, so callers use send(..., MSG_NOSIGNAL).
 *
 * PIPE01: a byte stream. A read of N bytes returns once N bytes have come, however the device cut
 * its replies into packets; fewer only when its time-out ends it first. A read that finds nothing
 * within its time-out fails with EAGAIN (the program's ReadFile reports that as ETIMEDOUT); a
 * read that returns 0 means the device has gone.
 *
 * pipebridge_reason() (optional; the simulator's bridge has none): why the last probe or open
 * found no device it may use, e.g. a device with the right ids but another interface, or a kernel
 * driver bound to it; "" when there is nothing to say. Valid until the calling thread's next call.
 */
#ifndef Z31_PIPEBRIDGE_H
#define Z31_PIPEBRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

int open_dev(void);
int open_file(char* name);
const char* pipebridge_reason(void);

typedef int (*PipeBridgeOpenDevFn)(void);
typedef int (*PipeBridgeOpenFileFn)(char* name);
typedef const char* (*PipeBridgeReasonFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* Z31_PIPEBRIDGE_H */
