/*
 * A MODBUS/TCP server built on libmodbus, an independent implementation of
 * the protocol: the peer against which the module (in its plain framing) and
 * libmodbus's own client are compared.
 *
 *   dravik-libmodbus-server [PORT]     (default 0: any free port)
 *
 * Listens on 127.0.0.1 only and prints "listening on 127.0.0.1:PORT" once it
 * accepts connections. Holding register i holds i, input register i holds
 * 0xFFFF - i (the simulator's defaults). Serves any number of connections
 * until SIGTERM or SIGINT.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kRegisters = 10000 };

static volatile sig_atomic_t g_stop = 0;

static void on_signal(int signal_number) {
  (void)signal_number;
  g_stop = 1;
}

static int bound_port(int socket_fd) {
  struct sockaddr_in address;
  socklen_t length = sizeof(address);
  if (getsockname(socket_fd, (struct sockaddr*)&address, &length) != 0) {
    return -1;
  }
  return ntohs(address.sin_port);
}

int main(int argc, char** argv) {
  const int port = argc > 1 ? atoi(argv[1]) : 0;
  modbus_t* context = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* mapping = modbus_mapping_new(0, 0, kRegisters, kRegisters);
  if (context == NULL || mapping == NULL) {
    fprintf(stderr, "dravik-libmodbus-server: %s\n", modbus_strerror(errno));
    return 1;
  }
  for (int i = 0; i < kRegisters; ++i) {
    mapping->tab_registers[i] = (uint16_t)i;
    mapping->tab_input_registers[i] = (uint16_t)(0xFFFF - i);
  }
  const int server = modbus_tcp_listen(context, 16);
  if (server < 0) {
    fprintf(stderr, "dravik-libmodbus-server: listen: %s\n", modbus_strerror(errno));
    return 1;
  }
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  signal(SIGPIPE, SIG_IGN);
  printf("listening on 127.0.0.1:%d\n", bound_port(server));
  fflush(stdout);

  fd_set connections;
  FD_ZERO(&connections);
  FD_SET(server, &connections);
  int highest = server;
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  while (!g_stop) {
    fd_set ready = connections;
    if (select(highest + 1, &ready, NULL, NULL, NULL) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int fd = 0; fd <= highest; ++fd) {
      if (!FD_ISSET(fd, &ready)) {
        continue;
      }
      if (fd == server) {
        const int client = accept(server, NULL, NULL);
        if (client >= 0 && client < FD_SETSIZE) {
          FD_SET(client, &connections);
          highest = client > highest ? client : highest;
        } else if (client >= 0) {
          close(client);
        }
        continue;
      }
      modbus_set_socket(context, fd);
      const int length = modbus_receive(context, query);
      if (length > 0) {
        modbus_reply(context, query, length, mapping);
      } else if (length < 0) {
        close(fd);
        FD_CLR(fd, &connections);
      }
    }
  }
  close(server);
  modbus_mapping_free(mapping);
  modbus_free(context);
  return 0;
}
