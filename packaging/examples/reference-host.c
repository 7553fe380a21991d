/*
 * A reference host of the L-Dravik plug-in, in C99: it loads L-Dravik.so,
 * gives one device channel over TCP its DeviceContext (the four services,
 * three buffers, the JSON settings) and runs every command and a transit
 * round trip, printing one line per call.
 *
 *   cc -std=c99 reference-host.c $(pkg-config --cflags --libs dravik) -ldl \
 *      -DDRAVIK_PLUGINDIR="\"$(pkg-config --variable=plugindir dravik)\""
 *   ./a.out [-m MODULE] [-t TIMEOUT_MS] HOST PORT PROTOCOL
 *
 * PROTOCOL is the module's "protocol": 1, 3 or 4 (CRC framing) or 5 (plain).
 * Exits 0 when every call returned 0, 1 when one did not, 2 on a usage or
 * set-up error.
 */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <json-glib/json-glib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dravik.h>

#ifndef DRAVIK_PLUGINDIR
#define DRAVIK_PLUGINDIR "."
#endif

/* The host's own status codes, clear of the module's (3 to 17). */
enum { HOST_SEND_FAILED = 102, HOST_RECEIVE_FAILED = 103, HOST_RECEIVE_TIMEOUT = 104 };

/* One channel. The DeviceContext comes first, so that a service given the
 * context finds the channel at the same address. */
typedef struct Channel {
  DeviceContext ctx;
  ChannelRecord record;
  int fd;
  int timeout_ms;
  int answer_begun; /* a byte of the current answer has arrived */
} Channel;

/* ---- the host's buffers -------------------------------------------------- */

/* Grows to at least new_size (never shrinks), zero-fills the first new_size
 * bytes when asked, keeps them otherwise, and clears count and size after
 * saving them, as the module relies on. */
static int32_t BufferResize(MemoryManager* m, uint32_t new_size, int32_t clear) {
  if (m->data != m->base) {
    return -1; /* not ours to change */
  }
  if (new_size > m->capacity) {
    m->base = g_realloc(m->base, new_size);
    memset(m->base + m->capacity, 0, new_size - m->capacity);
    m->data = m->base;
    m->capacity = new_size;
  }
  if (clear && new_size > 0) {
    memset(m->data, 0, new_size);
  }
  m->prev_count = m->count;
  m->prev_size = m->size;
  m->count = 0;
  m->size = 0;
  return 0;
}

static int32_t BufferFree(MemoryManager* m) {
  if (m->data != m->base) {
    return -1;
  }
  g_free(m->base);
  memset(m, 0, sizeof *m);
  return 0;
}

static void BufferInit(MemoryManager* m) {
  memset(m, 0, sizeof *m);
  m->resize = BufferResize;
  m->free = BufferFree;
}

/* ---- the four services --------------------------------------------------- */

static ChannelRecord* SelfService(DeviceContext* ctx) { return &((Channel*)ctx)->record; }

/* Discards whatever has arrived and not been taken. */
static int32_t FlushService(DeviceContext* ctx, int32_t what) {
  Channel* ch = (Channel*)ctx;
  uint8_t scrap[512];
  (void)what;
  while (recv(ch->fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0) {
  }
  return 0;
}

/* The rule for send: what has arrived since the last exchange (an answer
 * that came after its timeout, the rest of a transit answer left half read)
 * is dropped before the request goes, or the module takes it for the
 * answer to this one. */
static int32_t SendService(DeviceContext* ctx, Segment* segments, int32_t count,
                           int32_t answer_size) {
  Channel* ch = (Channel*)ctx;
  (void)answer_size; /* this host waits by its timeout, not by the length */
  (void)FlushService(ctx, -1);
  ch->answer_begun = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* at = segments[i].data;
    size_t left = at != NULL ? segments[i].length : 0;
    while (left > 0) {
      const ssize_t n = send(ch->fd, at, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return HOST_SEND_FAILED;
      }
      at += n;
      left -= (size_t)n;
    }
  }
  return 0;
}

/* The rules for recv: mode 1 waits for `max` bytes, mode 0 for the first
 * one; a request that has brought no byte at all is a host timeout; once
 * the answer has begun, a short count (0 included) is the module's to
 * judge; `max` 0 returns at once. */
static int32_t RecvService(DeviceContext* ctx, void* buf, int32_t max, int32_t mode, int32_t* got) {
  Channel* ch = (Channel*)ctx;
  int32_t n = 0;
  *got = 0;
  if (max <= 0) {
    return 0;
  }
  const gint64 deadline = g_get_monotonic_time() + (gint64)ch->timeout_ms * 1000;
  while (n < max && !(mode == 0 && n > 0)) {
    const gint64 left_us = deadline - g_get_monotonic_time();
    if (left_us <= 0) {
      break;
    }
    struct pollfd p = {ch->fd, POLLIN, 0};
    const int ready = poll(&p, 1, (int)((left_us + 999) / 1000));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      break; /* the receive timeout has passed */
    }
    const ssize_t r = recv(ch->fd, (uint8_t*)buf + n, (size_t)(max - n), 0);
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return HOST_RECEIVE_FAILED; /* closed by the device, or an error */
    }
    n += (int32_t)r;
  }
  if (n == 0 && !ch->answer_begun) {
    return HOST_RECEIVE_TIMEOUT;
  }
  ch->answer_begun = ch->answer_begun || n > 0;
  *got = n;
  return 0;
}

/* ---- set-up -------------------------------------------------------------- */

/* Connects within timeout_ms: a blocking connect could wait minutes for a
 * peer that does not accept. */
static int ConnectOne(const struct addrinfo* a, int timeout_ms) {
  const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (fd < 0) {
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    socklen_t length = sizeof error;
    if (errno != EINPROGRESS || poll(&p, 1, timeout_ms) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = -1;
    }
  }
  if (error != 0) {
    close(fd);
    return -1;
  }
  (void)fcntl(fd, F_SETFL, flags); /* blocking again; every wait is a poll */
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

static int Connect(const char* host, const char* port, int timeout_ms) {
  struct addrinfo hints, *list = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &list) != 0) {
    return -1;
  }
  int fd = -1;
  for (const struct addrinfo* a = list; a != NULL && fd < 0; a = a->ai_next) {
    fd = ConnectOne(a, timeout_ms);
  }
  freeaddrinfo(list);
  return fd;
}

/* The settings are JSON strings, as the module reads them ("5", not 5). */
static JsonNode* ParseJson(const char* text) {
  JsonParser* parser = json_parser_new();
  JsonNode* root = NULL;
  if (json_parser_load_from_data(parser, text, -1, NULL)) {
    root = json_node_copy(json_parser_get_root(parser));
  }
  g_object_unref(parser);
  return root;
}

/* ---- the calls ----------------------------------------------------------- */

static const char* StatusName(int32_t status) {
  switch (status) {
    case DRAVIK_OK:
      return "ok";
    case DRAVIK_E_ARGS:
      return "bad argument or setting";
    case DRAVIK_E_PROTOCOL:
      return "protocol not supported";
    case DRAVIK_E_SHORT:
      return "short answer";
    case DRAVIK_E_CRC:
      return "bad CRC";
    case DRAVIK_E_EXCEPTION:
      return "device exception";
    case DRAVIK_E_MALFORMED:
      return "malformed answer";
    case DRAVIK_E_BUSY:
      return "device busy, or no transit answer in time";
    case HOST_SEND_FAILED:
      return "host: send failed";
    case HOST_RECEIVE_FAILED:
      return "host: receive failed";
    case HOST_RECEIVE_TIMEOUT:
      return "host: receive timeout";
    default:
      return "unknown";
  }
}

/* The module's diagnostics (NULL log domain), above DEBUG, on stderr. */
static void LogToStderr(const gchar* domain, GLogLevelFlags level, const gchar* message,
                        gpointer data) {
  (void)domain;
  (void)data;
  if ((level & G_LOG_LEVEL_DEBUG) == 0) {
    fprintf(stderr, "module: %s\n", message);
  }
}

static int failures = 0;

static void Report(const char* what, int32_t status, const MemoryManager* result) {
  printf("%s: %d %s", what, (int)status, StatusName(status));
  if (status == 0 && result != NULL) {
    printf(" [");
    for (int32_t i = 0; i < result->count * result->size; ++i) {
      printf(i == 0 ? "%02X" : " %02X", result->data[i]);
    }
    printf("]");
  }
  printf("\n");
  failures += status != 0;
}

/* Leaves `length` bytes in request as `count` items, as x15 and x64 want. */
static void PutRequest(MemoryManager* request, const uint8_t* bytes, int32_t count,
                       int32_t length) {
  request->resize(request, (uint32_t)length, 1);
  memcpy(request->data, bytes, (size_t)length);
  request->count = count;
  request->size = length / count;
}

#define RESOLVE(var, type, name)                                  \
  type var;                                                       \
  *(void**)&var = dlsym(module, name);                            \
  if (var == NULL) {                                              \
    fprintf(stderr, "reference-host: no entry point %s\n", name); \
    return 2;                                                     \
  }

int main(int argc, char** argv) {
  const char* module_path = DRAVIK_PLUGINDIR "/L-Dravik.so";
  int timeout_ms = 1000;
  int opt;
  while ((opt = getopt(argc, argv, "m:t:")) != -1) {
    if (opt == 'm') {
      module_path = optarg;
    } else if (opt == 't') {
      timeout_ms = atoi(optarg);
    } else {
      return 2;
    }
  }
  if (argc - optind != 3) {
    fprintf(stderr, "usage: reference-host [-m MODULE] [-t TIMEOUT_MS] HOST PORT PROTOCOL\n");
    return 2;
  }
  const char* protocol = argv[optind + 2];

  g_log_set_handler(NULL, G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION, LogToStderr,
                    NULL);
  void* module = dlopen(module_path, RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "reference-host: %s\n", dlerror());
    return 2;
  }
  RESOLVE(get_lib_id, DravikGetLibIDFn, "GetLibID");
  RESOLVE(unload_lib, DravikUnloadLibFn, "UnloadLib");
  RESOLVE(x03_fn, DravikX03Fn, "x03");
  RESOLVE(x04_fn, DravikX04Fn, "x04");
  RESOLVE(x14_fn, DravikX14Fn, "x14");
  RESOLVE(x15_fn, DravikX15Fn, "x15");
  RESOLVE(x64_fn, DravikX64Fn, "x64");
  RESOLVE(open_fn, DravikTransitOpenSelfFn, "VRX5_TransitOpenSelf");
  RESOLVE(close_fn, DravikTransitCloseSelfFn, "VRX5_TransitCloseSelf");
  RESOLVE(transit_send, DravikTransitSendFn, "VRX5_TransitSend");
  RESOLVE(transit_recv, DravikTransitRecvFn, "VRX5_TransitRecv");

  /* The channel: services, buffers and settings. */
  Channel* ch = g_malloc0(sizeof *ch);
  ch->timeout_ms = timeout_ms;
  ch->fd = Connect(argv[optind], argv[optind + 1], 3000);
  if (ch->fd < 0) {
    fprintf(stderr, "reference-host: cannot connect to %s:%s\n", argv[optind], argv[optind + 1]);
    return 2;
  }
  ch->ctx.self = SelfService;
  ch->ctx.send = SendService;
  ch->ctx.recv = RecvService;
  ch->ctx.flush = FlushService;
  BufferInit(&ch->ctx.result);
  BufferInit(&ch->ctx.request);
  BufferInit(&ch->ctx.response);
  gchar* params_text = g_strdup_printf("{\"protocol\": \"%s\", \"attempts\": \"3\"}", protocol);
  JsonNode* params = ParseJson(params_text);
  JsonNode* port = ParseJson(
      "{\"bandwidth\": \"9600\", \"dataBits\": \"8\", \"stopBits\": \"1\","
      " \"parity\": \"0\", \"recBeginTimeout\": \"500\"}");
  g_free(params_text);
  if (params == NULL || port == NULL) {
    fprintf(stderr, "reference-host: bad settings\n");
    return 2;
  }
  ch->ctx.params = params;
  /* The transit path reads "protocol" and "attempts" from the channel record. */
  ch->record.protocol_settings = json_node_get_object(params);
  ch->record.port_settings = json_node_get_object(port);
  ch->record.transit = NULL;

  LibId* id = get_lib_id(); /* also sets the transaction counter to 0 */
  printf("identity: %s (%s), library %u\n", id->name, id->short_name, (unsigned)id->library_number);
  g_free(id);

  DeviceContext* ctx = &ch->ctx;
  Report("x03 0x0010 2", x03_fn(ctx, 0x0010, 2), &ctx->result);
  Report("x04 0x0000 1", x04_fn(ctx, 0x0000, 1), &ctx->result);

  const uint8_t record[4] = {0x12, 0x34, 0x56, 0x78}; /* one record of two registers */
  PutRequest(&ctx->request, record, 1, sizeof record);
  Report("x15 file 1 record 3", x15_fn(ctx, 1, 3), NULL);
  Report("x14 file 1 record 3 1x2", x14_fn(ctx, 1, 3, 1, 2), &ctx->result);

  const uint8_t words[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  PutRequest(&ctx->request, words, 1, sizeof words);
  Report("x64 0x0010 2 0x0102", x64_fn(ctx, 0x0010, 2, 0x0102), NULL);

  /* Transit: open, a write with line set-up, its answer, close. */
  int32_t status = open_fn(ctx);
  if (status == 0) {
    uint8_t ping[] = {'P', 'I', 'N', 'G', '\r', '\n'};
    Segment segment = {ping, sizeof ping, 0};
    status = transit_send(ctx, &segment, 1);
    Report("transit write PING", status, NULL);
    uint8_t answer[64];
    int32_t received = 0;
    if (status == 0) {
      status = transit_recv(ctx, answer, sizeof answer, 1, &received);
      printf("transit receive: %d %s, %d bytes \"%.*s\"\n", (int)status, StatusName(status),
             (int)received, (int)received > 0 ? (int)received - 2 : 0, (const char*)answer);
      failures +=
          status != 0 || received != (int32_t)sizeof ping || memcmp(answer, ping, sizeof ping) != 0;
    }
    close_fn(ctx);
  } else {
    Report("transit open", status, NULL);
  }

  unload_lib();
  dlclose(module);
  close(ch->fd);
  ch->ctx.result.free(&ch->ctx.result);
  ch->ctx.request.free(&ch->ctx.request);
  ch->ctx.response.free(&ch->ctx.response);
  json_node_unref(params);
  json_node_unref(port);
  g_free(ch);
  return failures == 0 ? 0 : 1;
}
