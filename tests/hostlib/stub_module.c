/*
 * A stand-in protocol module for the host's own tests. It exports only
 * GetLibID, UnloadLib and x03, so that a host can be tested against a module
 * that lacks entry points, and its x03 speaks plain MODBUS/TCP (unit 0xF7,
 * transaction identifier 1) through the host's services, so that the
 * command line's read path can run end to end against a scripted peer.
 * Answers: a normal answer fills result; an exception answer logs
 * "stub: exception N" (WARNING) and "stub: flushing" (DEBUG) and returns
 * 15, or 17 for exception 6; a short header returns 16; a host service's
 * non-zero result is returned unchanged.
 */
#include <glib.h>
#include <string.h>

#include "dravik.h"

#define STUB_API __attribute__((visibility("default")))

STUB_API LibId* GetLibID(void) {
  LibId* id = g_malloc0(sizeof(LibId));
  id->record_size = sizeof(LibId);
  id->library_number = 999;
  g_strlcpy(id->name, "Stub module for host tests", sizeof(id->name));
  g_strlcpy(id->short_name, "Stub", sizeof(id->short_name));
  return id;
}

STUB_API void UnloadLib(void) {}

static int32_t Finish(DeviceContext* ctx, int32_t status) {
  const int32_t flushed = ctx->flush(ctx, -1);
  return status != 0 ? status : flushed;
}

STUB_API int32_t x03(DeviceContext* ctx, uint32_t start, uint32_t count) {
  uint8_t request[12] = {0,
                         1,
                         0,
                         0,
                         0,
                         6,
                         0xF7,
                         3,
                         (uint8_t)(start >> 8),
                         (uint8_t)start,
                         (uint8_t)(count >> 8),
                         (uint8_t)count};
  Segment segment = {request, sizeof(request), 0};
  uint8_t header[7];
  uint8_t body[260];
  int32_t got = -1;
  int32_t status;
  uint32_t length;

  ctx->result.count = 0;
  ctx->result.size = 0;
  status = ctx->send(ctx, &segment, 1, (int32_t)(9 + 2 * count));
  if (status != 0) {
    return Finish(ctx, status);
  }
  status = ctx->recv(ctx, header, 7, 1, &got);
  if (status != 0) {
    return Finish(ctx, status);
  }
  if (got != 7) {
    return Finish(ctx, 16);
  }
  length = ((uint32_t)header[4] << 8) | header[5];
  if (length < 3 || length - 1 > sizeof(body)) {
    return Finish(ctx, 16);
  }
  got = -1;
  status = ctx->recv(ctx, body, (int32_t)(length - 1), 1, &got);
  if (status != 0) {
    return Finish(ctx, status);
  }
  if (got != (int32_t)(length - 1)) {
    return Finish(ctx, 16);
  }
  if (body[0] == 0x83) {
    g_log(NULL, G_LOG_LEVEL_WARNING, "stub: exception %u", body[1]);
    g_log(NULL, G_LOG_LEVEL_DEBUG, "stub: flushing");
    return Finish(ctx, body[1] == 6 ? 17 : 15);
  }
  if (body[0] != 3 || body[1] != 2 * count || body[1] + 2u != length - 1) {
    return Finish(ctx, 16);
  }
  ctx->result.resize(&ctx->result, body[1], 1);
  memcpy(ctx->result.data, body + 2, body[1]);
  ctx->result.size = body[1];
  ctx->result.count = 1;
  return Finish(ctx, 0);
}
