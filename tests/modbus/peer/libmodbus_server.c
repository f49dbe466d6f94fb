/* A Modbus RTU server built on libmodbus, the far end of the line in the
 * interoperability tests. Serves holding registers 0..199 (register k starts
 * as 0x1000 + k) at one slave address; other registers give exception 2.
 *
 * Usage: libmodbus_server DEVICE SLAVE
 *        libmodbus_server tcp SLAVE
 * Prints "ready" once the device is open (with tcp: a Modbus TCP server on
 * 127.0.0.1 at a port of the system's choosing, "ready PORT", serving one
 * client after another), then one line "W <register> <HHHH>"
 * for every register whose value a request changed. Ends on SIGTERM or when
 * its parent goes away. */
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define REGISTERS 200

static volatile sig_atomic_t stop_requested = 0;

static void on_term(int sig) {
  (void)sig;
  stop_requested = 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s DEVICE SLAVE\n", argv[0]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_term; /* no SA_RESTART: a blocked read returns */
  sigaction(SIGTERM, &sa, NULL);
  const pid_t parent = getppid();

  const int tcp = strcmp(argv[1], "tcp") == 0;
  int listener = -1;
  modbus_t* ctx = tcp ? modbus_new_tcp("127.0.0.1", 0) : modbus_new_rtu(argv[1], 9600, 'N', 8, 1);
  if (ctx == NULL || modbus_set_slave(ctx, atoi(argv[2])) != 0 ||
      (tcp ? (listener = modbus_tcp_listen(ctx, 1)) < 0 : modbus_connect(ctx) != 0)) {
    fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
    return 1;
  }
  /* Wait for a request at most this long, so that the stop conditions get looked at. */
  modbus_set_indication_timeout(ctx, 0, 200000);
  if (getenv("QVM_PEER_DEBUG") != NULL) modbus_set_debug(ctx, TRUE);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, REGISTERS, 0);
  if (map == NULL) return 1;
  for (int k = 0; k < REGISTERS; ++k) map->tab_registers[k] = (uint16_t)(0x1000 + k);
  uint16_t before[REGISTERS];

  if (tcp) {
    struct sockaddr_in bound;
    socklen_t len = sizeof bound;
    getsockname(listener, (struct sockaddr*)&bound, &len);
    printf("ready %d\n", ntohs(bound.sin_port));
  } else {
    printf("ready\n");
  }
  fflush(stdout);

  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  int connected = !tcp;
  while (!stop_requested && getppid() == parent) {
    if (!connected) {
      /* The next client; a signal ends the wait. */
      if (modbus_tcp_accept(ctx, &listener) < 0) continue;
      connected = 1;
    }
    const int rc = modbus_receive(ctx, query);
    if (tcp && rc < 0 && errno != ETIMEDOUT) {
      modbus_close(ctx); /* the client went: wait for the next */
      connected = 0;
      continue;
    }
    if (rc > 0) {
      memcpy(before, map->tab_registers, sizeof before);
      modbus_reply(ctx, query, rc, map);
      for (int k = 0; k < REGISTERS; ++k)
        if (map->tab_registers[k] != before[k]) printf("W %d %04X\n", k, map->tab_registers[k]);
      fflush(stdout);
    } else if (rc < 0 && errno != ETIMEDOUT && errno != EMBBADCRC && errno != EMBBADDATA &&
               errno != EMBBADSLAVE) {
      usleep(1000); /* line trouble or a signal: look at the stop conditions again */
    }
  }
  modbus_mapping_free(map);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
