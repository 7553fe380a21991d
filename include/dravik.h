/*
 * L-Dravik.so: the Dravik Logical Protocol plug-in.
 *
 * This is the only header a host needs. It declares the records that cross
 * the boundary between the host and the module and every exported entry
 * point. It is valid C (C99 and later) and C++.
 *
 * Layout rules: DeviceContext, MemoryManager, Segment and LibId are
 * byte-packed, fields in the order given. Integers are 32-bit, pointers and
 * function pointers have the platform's width. On i386 the offsets are the
 * ones noted beside each field; on x86_64 the same fields follow each other
 * with 8-byte pointers. Sizes: MemoryManager 36 / 52 bytes, DeviceContext
 * 189 / 257 bytes (i386 / x86_64), before any area of the host's own.
 *
 * Ownership: the host owns the DeviceContext, its three MemoryManager
 * buffers, the ChannelRecord and the JSON objects. The module reads them,
 * changes buffers only through their own `resize` operation and writes the
 * fields documented below. The module owns the transit state between
 * VRX5_TransitOpenSelf and VRX5_TransitCloseSelf.
 */
#ifndef DRAVIK_H
#define DRAVIK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(DRAVIK_BUILDING_MODULE)
#define DRAVIK_API __attribute__((visibility("default")))
#else
#define DRAVIK_API
#endif

/* json-glib's node and object, named by their struct tags so that this
 * header does not require json-glib's own headers. */
struct _JsonNode;
struct _JsonObject;

typedef struct MemoryManager MemoryManager;
typedef struct DeviceContext DeviceContext;
typedef struct ChannelRecord ChannelRecord;

/* Status codes returned by every entry point. Any other non-zero value is a
 * code returned by one of the host's services, passed through unchanged. */
enum {
  DRAVIK_OK = 0,
  DRAVIK_E_ARGS = 3,      /* bad argument, setting or missing state */
  DRAVIK_E_PROTOCOL = 10, /* "protocol" names no supported variant */
  /* An answer that began but stopped short: plain framing commands, and
   * every read of the transit path (which also reports a receive that
   * brought nothing as 11). A receive that reports a count below 0 or
   * above the size asked is 11 too. */
  DRAVIK_E_SHORT = 11,
  /* CRC-16 mismatch; also what a CRC-framed command reports when nothing
   * or too little arrived and recv said so with 0 instead of a host code. */
  DRAVIK_E_CRC = 14,
  /* The device answered a MODBUS exception. Transit: also a device still
   * busy (exception 6) after "attempts" tries in all, one second apart. */
  DRAVIK_E_EXCEPTION = 15,
  /* Malformed or unexpected answer; also a plain framing command whose
   * header receive brought fewer than 7 bytes (no message logged), and the
   * call after a late answer or a transit answer left half read when send
   * did not drop what had arrived (see the send service below). */
  DRAVIK_E_MALFORMED = 16,
  /* Commands: the device answered busy (exception 6), plain framing only.
   * In the CRC framing every exception answer, busy included, ends with 16
   * (15 or 17 only when the normal answer is 11 bytes long). The module
   * asks in mode 1 for the normal answer's length, which never comes, and
   * stops as soon as the bytes pass the CRC: x03, x04 and x14 (header, then
   * the rest) cost one receive timeout, x15 and x64 (the whole answer, then
   * one empty read) two. Transit receive: no answer byte within the begin
   * timeout, counted in whole seconds. */
  DRAVIK_E_BUSY = 17
};

#pragma pack(push, 1)

/* A growable byte buffer that carries its own resize and free operations.
 * It owns its block only while data == base; otherwise both operations
 * return -1 and change nothing. Every resize saves count and size into
 * prev_count and prev_size and then sets both to 0. */
struct MemoryManager {
  uint8_t* data;                                                               /*  0 */
  int32_t count;                                                               /*  4 */
  int32_t prev_count;                                                          /*  8 */
  int32_t size;                                                                /* 12 */
  int32_t prev_size;                                                           /* 16 */
  int32_t (*resize)(MemoryManager* manager, uint32_t new_size, int32_t clear); /* 20 */
  int32_t (*free)(MemoryManager* manager);                                     /* 24 */
  uint32_t capacity;                                                           /* 28 */
  uint8_t* base;                                                               /* 32 */
};

/* One piece of a gathered send. */
typedef struct Segment {
  uint8_t* data;     /* 0: first byte of the piece */
  uint32_t length;   /* 4: bytes in the piece */
  uint32_t reserved; /* 8: 0 in every segment the module builds; in the
                        segments given to VRX5_TransitSend a non-zero value
                        turns off the line set-up for that write */
} Segment;

/* Host services.
 *
 * send: take the bytes of all `count` segments, in order, as one request.
 *   `answer_size` is the length of the whole answer the module expects, or
 *   -1 when it cannot know it. The segments are the module's and are reused
 *   or freed right after the call. First drop whatever has arrived since
 *   the last exchange: an answer that came after the host's receive timeout
 *   lands behind the command's closing flush, and a transit exchange that
 *   fails in its header leaves the rest of its answer unread; either would
 *   be read as this request's answer (16). An answer that arrives while the
 *   next request is in flight still costs that request one 16.
 * recv: place at most `max` bytes at the start of `buf` and write their
 *   number into *got. "The receive timeout" below is the host's own choice
 *   per channel: no setting of the module carries it. `mode` 1 asks for exactly `max` bytes, `mode`
 * 0 for whatever has arrived; mode 0 serves only the plain-framing answer bodies of x14, x15 and
 * x64. The module presets *got (-1, or 0 at some reads) and treats a count below 0 or above `max`
 * as a broken receive (11). A *got of 0 with result 0 is "nothing more": the module never reports
 *   a timeout for it, so a silent device then fails as 14 (CRC framing),
 *   16 (plain framing) or 11 (transit). The rules that give a useful
 *   status: when nothing at all has arrived since the send, return a host
 *   code of your own (a receive timeout); mode 1 waits for the bytes asked,
 *   mode 0 for the first byte, then returns what has arrived; once the
 *   answer has begun, return 0 with the shorter count, 0 included; `max` 0
 *   returns at once with 0 (a transit poll with an empty answer). An
 *   answer cut short then costs a command at most (1 + "attempts") receive
 *   timeouts: the read that brings its last bytes and "attempts" empty ones.
 * flush: discard pending input; the module always passes -1.
 * Each returns 0 on success or a non-zero host code, which the module passes
 * on to its caller unchanged. */
typedef ChannelRecord* (*DravikSelfService)(DeviceContext* ctx);
typedef int32_t (*DravikSendService)(DeviceContext* ctx, Segment* segments, int32_t count,
                                     int32_t answer_size);
typedef int32_t (*DravikRecvService)(DeviceContext* ctx, void* buf, int32_t max, int32_t mode,
                                     int32_t* got);
typedef int32_t (*DravikFlushService)(DeviceContext* ctx, int32_t what);

/* The per-channel record, one per device channel, owned by the host.
 *
 * result:   what the last command delivered (count items of size bytes);
 *           count and size are 0 after every failure.
 * request:  the last request frame; x15 and x64 take their input from it.
 *           Its count afterwards: 1 after x03, x04 and x64 in the CRC
 *           framing, 0 after them in the plain framing and after x14, x15.
 * response: its size holds the expected answer length before every send.
 * params:   a json-glib node holding an object with the string members
 *           "protocol" (required: 1, 3 or 4 for the CRC framing, 5 for the
 *           plain MODBUS/TCP framing) and "attempts" (optional, default 3).
 *           Both are JSON strings: a JSON number reads as 0 ("protocol"
 *           then fails with 10; "attempts" 0 makes most commands fail).
 * A host that keeps more per channel puts this record first in its own. */
struct DeviceContext {
  uint8_t host_area0[36];   /*   0 */
  MemoryManager result;     /*  36 */
  MemoryManager request;    /*  72 */
  MemoryManager response;   /* 108 */
  uint8_t host_area1[17];   /* 144 */
  DravikSelfService self;   /* 161 */
  DravikSendService send;   /* 165 */
  DravikRecvService recv;   /* 169 */
  DravikFlushService flush; /* 173 */
  uint8_t host_area2[8];    /* 177 */
  struct _JsonNode* params; /* 185 */
};                          /* 189; the host's own area may follow */

/* The identity record returned by GetLibID; the host frees it with g_free. */
typedef struct LibId {
  uint32_t record_size;    /*   0: 106 */
  uint8_t flags;           /*   4: bit 1 set (value 0x02) */
  uint8_t zero5;           /*   5 */
  uint16_t library_number; /*   6: 114 */
  uint8_t zero8[3];        /*   8 */
  uint8_t type;            /*  11: type nibble in bits 4..7 (value 0x20) */
  uint32_t date_stamp;     /*  12: 4122012, the date 4.12.2012 */
  uint16_t word16;         /*  16: 1 */
  uint16_t word18;         /*  18: 3 */
  char name[64];           /*  20: "Dravik Logical Protocol" */
  uint8_t zero84;          /*  84 */
  char short_name[16];     /*  85: "Dravik" */
  uint8_t zero101[5];      /* 101 */
} LibId;                   /* 106 bytes */

#pragma pack(pop)

/* The host's record for a channel, returned by the `self` service. The
 * module reads the two settings objects and alone writes `transit`. */
struct ChannelRecord {
  struct _JsonObject* protocol_settings; /* "protocol", "attempts" */
  struct _JsonObject* port_settings;     /* "bandwidth", "dataBits",
                                            "stopBits", "parity",
                                            "recBeginTimeout",
                                            "recBytesTimeout" */
  void* host;                            /* the host's own slot */
  void* transit;                         /* the module's transit state */
};

/* Identity and lifecycle. GetLibID returns a new record (free it with
 * g_free) and resets the transaction counter to 0. UnloadLib does nothing. */
DRAVIK_API LibId* GetLibID(void);
DRAVIK_API void UnloadLib(void);

/* Read `count` (0..125) holding (x03) or input (x04) registers from
 * `start`. On success result holds one item of 2 * count bytes, each
 * register high byte first. Only the low 16 bits of each number are used. */
DRAVIK_API int32_t x03(DeviceContext* ctx, uint32_t start, uint32_t count);
DRAVIK_API int32_t x04(DeviceContext* ctx, uint32_t start, uint32_t count);

/* Read `record_count` records (1..36) of `record_length` registers each from
 * file `file_number` (not 0), starting at record `first_record` (0..9999).
 * On success result holds record_count items of 2 * record_length bytes. */
DRAVIK_API int32_t x14(DeviceContext* ctx, uint32_t file_number, uint32_t first_record,
                       uint32_t record_count, uint32_t record_length);

/* Write the records held in request (request.count records of request.size
 * bytes each, an even size) to file `file_number` from `first_record`.
 * Delivers no data; afterwards request holds the frame sent. */
DRAVIK_API int32_t x15(DeviceContext* ctx, uint32_t file_number, uint32_t first_record);

/* Function 100: send the 2 * count bytes held in request (request.size ==
 * 2 * count, request.count not 0) with `start`, `count` and `extra`. On
 * success result marks one item of size 0: the confirmation carries no data.
 */
DRAVIK_API int32_t x64(DeviceContext* ctx, uint32_t start, uint32_t count, uint32_t extra);

/* Transit: pass bytes through the device to the serial line behind it. */
DRAVIK_API int32_t VRX5_TransitOpenSelf(DeviceContext* ctx);
DRAVIK_API int32_t VRX5_TransitCloseSelf(DeviceContext* ctx);
DRAVIK_API int32_t VRX5_TransitFlushSelf(DeviceContext* ctx);
DRAVIK_API int32_t VRX5_TransitSend(DeviceContext* ctx, Segment* segments, int32_t count);
DRAVIK_API int32_t VRX5_TransitRecv(DeviceContext* ctx, void* destination, int32_t wanted,
                                    int32_t wait_all, int32_t* received);

/* The type of every entry point, for a host that resolves them by name:
 *
 *   DravikX03Fn x03_fn;
 *   *(void**)&x03_fn = dlsym(module, "x03");
 */
typedef LibId* (*DravikGetLibIDFn)(void);
typedef void (*DravikUnloadLibFn)(void);
typedef int32_t (*DravikX03Fn)(DeviceContext* ctx, uint32_t start, uint32_t count);
typedef int32_t (*DravikX04Fn)(DeviceContext* ctx, uint32_t start, uint32_t count);
typedef int32_t (*DravikX14Fn)(DeviceContext* ctx, uint32_t file_number, uint32_t first_record,
                               uint32_t record_count, uint32_t record_length);
typedef int32_t (*DravikX15Fn)(DeviceContext* ctx, uint32_t file_number, uint32_t first_record);
typedef int32_t (*DravikX64Fn)(DeviceContext* ctx, uint32_t start, uint32_t count, uint32_t extra);
typedef int32_t (*DravikTransitOpenSelfFn)(DeviceContext* ctx);
typedef int32_t (*DravikTransitCloseSelfFn)(DeviceContext* ctx);
typedef int32_t (*DravikTransitFlushSelfFn)(DeviceContext* ctx);
typedef int32_t (*DravikTransitSendFn)(DeviceContext* ctx, Segment* segments, int32_t count);
typedef int32_t (*DravikTransitRecvFn)(DeviceContext* ctx, void* destination, int32_t wanted,
                                       int32_t wait_all, int32_t* received);

#ifdef __cplusplus
}
#endif

#endif /* DRAVIK_H */
