/* The C interface of the tarnix library that the desktop shell links: its one
 * link to the service pipe, the requests the shell makes and the event lines it
 * receives.
 *
 * Texts are NUL-terminated UTF-8. Texts and arrays passed in need to stay valid
 * only during the call. Every function returns within a bounded time, also
 * when the service is absent or silent, and is meant to be called from one
 * thread (the UI thread). */
#ifndef TARNIXFFI_H
#define TARNIXFFI_H

#include <stdint.h>

#if defined(__GNUC__)
#define TARNIX_FFI_EXPORT __attribute__((visibility("default")))
#else
#define TARNIX_FFI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Failure codes of the library itself, returned where a call returns a code.
 * They are positive (so a start reads as failed) and lie far from the codes the
 * service answers with.
 *   NOT_CONNECTED     no link to the service, or the request could not be sent
 *   TIMEOUT           no answer within TARNIX_FFI_RESULT_LIMIT_MS, or the request
 *                     could not be written in time (the link is then renewed)
 *   CONNECTION_LOST   the link dropped while the answer was awaited
 *   INVALID_ARGUMENT  a NULL or non-UTF-8 text, or a request too large to send
 *   INTERNAL_ERROR    the library could not allocate what it needed */
#define TARNIX_FFI_NOT_CONNECTED 90001
#define TARNIX_FFI_TIMEOUT 90002
#define TARNIX_FFI_CONNECTION_LOST 90003
#define TARNIX_FFI_INVALID_ARGUMENT 90004
#define TARNIX_FFI_INTERNAL_ERROR 90005

/* How long a request waits for the service's answer: starting may take a while. */
#define TARNIX_FFI_RESULT_LIMIT_MS 30000

/* Starts the link to the service pipe ($TARNIX_PIPE, else
 * /run/tarnix/tarnix_service_pipe), read once here. The link connects in the
 * background, retries while the service is absent and reconnects after a drop.
 * Returns after the first connection attempt. A second call does nothing. */
TARNIX_FFI_EXPORT void tarnix_ipc_start(void);

/* Sends the environment and configuration texts and waits for the service's
 * answer; a failure is reported as one line on stderr (never with the texts). */
TARNIX_FFI_EXPORT void tarnix_vpn_setup(const char* env, const char* config);

/* Starts the tunnel mode with an outbound record. Returns the service's code
 * (<= 0 means started) or one of the TARNIX_FFI_* codes. */
TARNIX_FFI_EXPORT int32_t tarno_start_tun(const char* outbound);

/* Starts the system-proxy mode; a failure is reported as one line on stderr. */
TARNIX_FFI_EXPORT void tarno_start_system(const char* outbound);

/* Asks the service to stop the core. Returns 0 when the request was sent, else
 * a TARNIX_FFI_* code. Each stop is followed by a "Terminal|" event. */
TARNIX_FFI_EXPORT int32_t tarno_stop(void);

/* Asks the service to probe `count` outbound records; results arrive as events. */
TARNIX_FFI_EXPORT void tarnix_ping_tcp(const char* const* items, int64_t count);

/* Sets the proxy mode. A mode outside 0..255 is sent as 255, which the core
 * reads like every mode above 4. */
TARNIX_FFI_EXPORT void tarnix_panel_proxy_mode(int64_t mode);

/* A text that identifies this build of the library (the lower-case hex SHA-256
 * of its file), or NULL when the file cannot be read. Release it with
 * free_native_string. */
TARNIX_FFI_EXPORT char* tarnix_native_extra_param(void);

/* Releases a text returned by tarnix_native_extra_param; NULL does nothing. */
TARNIX_FFI_EXPORT void free_native_string(char* text);

/* Stores the event callback, replacing the previous one; NULL stores none.
 * The library calls it for each event line, in arrival order, on its own
 * thread; the text is valid only during the call. Events that arrive while no
 * callback is stored are dropped. The callback must not wait for the UI thread:
 * the library's thread is joined when the library is unloaded. */
TARNIX_FFI_EXPORT void tarnix_event_sink_on_listen(void (*on_native_event)(const char* text));

/* Asks the service to exit. */
TARNIX_FFI_EXPORT void tarnix_service_exit(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNIXFFI_H */
