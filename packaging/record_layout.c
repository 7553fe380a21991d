/*
 * Prints the layout of every record of dravik.h as this compiler lays it out
 * for the ABI it targets, one field a line:
 *
 *   <record> <field> <offset> <size>
 *
 * and a line "<record> (record) 0 <size>" for the whole record. The tables of
 * docs/integrator.md are checked against this output on each ABI.
 */
#include <stddef.h>
#include <stdio.h>

#include <dravik.h>

#define FIELD(record, field) \
  printf("%s %s %zu %zu\n", #record, #field, offsetof(record, field), sizeof(((record*)0)->field))
#define RECORD(record) printf("%s (record) 0 %zu\n", #record, sizeof(record))

/* The fields of a manager inside the context, at their absolute offsets. */
#define MANAGER_FIELD(manager, field)                                       \
  printf("DeviceContext %s.%s %zu %zu\n", #manager, #field,                 \
         offsetof(DeviceContext, manager) + offsetof(MemoryManager, field), \
         sizeof(((MemoryManager*)0)->field))
#define MANAGER_FIELDS(manager)                                                                    \
  MANAGER_FIELD(manager, data), MANAGER_FIELD(manager, count), MANAGER_FIELD(manager, prev_count), \
      MANAGER_FIELD(manager, size), MANAGER_FIELD(manager, prev_size),                             \
      MANAGER_FIELD(manager, resize), MANAGER_FIELD(manager, free),                                \
      MANAGER_FIELD(manager, capacity), MANAGER_FIELD(manager, base)

int main(void) {
  RECORD(DeviceContext);
  FIELD(DeviceContext, host_area0);
  FIELD(DeviceContext, result);
  FIELD(DeviceContext, request);
  FIELD(DeviceContext, response);
  FIELD(DeviceContext, host_area1);
  FIELD(DeviceContext, self);
  FIELD(DeviceContext, send);
  FIELD(DeviceContext, recv);
  FIELD(DeviceContext, flush);
  FIELD(DeviceContext, host_area2);
  FIELD(DeviceContext, params);
  MANAGER_FIELDS(result);
  MANAGER_FIELDS(request);
  MANAGER_FIELDS(response);

  RECORD(MemoryManager);
  FIELD(MemoryManager, data);
  FIELD(MemoryManager, count);
  FIELD(MemoryManager, prev_count);
  FIELD(MemoryManager, size);
  FIELD(MemoryManager, prev_size);
  FIELD(MemoryManager, resize);
  FIELD(MemoryManager, free);
  FIELD(MemoryManager, capacity);
  FIELD(MemoryManager, base);

  RECORD(Segment);
  FIELD(Segment, data);
  FIELD(Segment, length);
  FIELD(Segment, reserved);

  RECORD(ChannelRecord);
  FIELD(ChannelRecord, protocol_settings);
  FIELD(ChannelRecord, port_settings);
  FIELD(ChannelRecord, host);
  FIELD(ChannelRecord, transit);

  RECORD(LibId);
  FIELD(LibId, record_size);
  FIELD(LibId, flags);
  FIELD(LibId, zero5);
  FIELD(LibId, library_number);
  FIELD(LibId, zero8);
  FIELD(LibId, type);
  FIELD(LibId, date_stamp);
  FIELD(LibId, word16);
  FIELD(LibId, word18);
  FIELD(LibId, name);
  FIELD(LibId, zero84);
  FIELD(LibId, short_name);
  FIELD(LibId, zero101);
  return 0;
}
