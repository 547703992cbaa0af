// SPDX-License-Identifier: Apache-2.0
// An app's web server for the proxy tests: HTTP/1.1, connections kept alive,
// and a few answers that break the rules on purpose. It counts the
// connections it accepted, so a test can tell whether the proxy kept one.
//   /count        the number of connections accepted so far
//   /extra        a body followed by a forged second answer
//   /understated  a Content-Length smaller than the body sent
//   /overstated   a Content-Length larger than the body, then the close
//   /cut          half of a large body, then the close
//   /open         the number of connections open now
//   /stall        no answer at all, the connection kept open
//   /stall-body   the head of a large answer and a little of its body, then nothing
//   /upload       no answer, and the request's body is never read
//   anything else "hello\n"
// A stalled connection is no longer read; it is closed once the peer closes it.
// usage: keepalive-app PORT
#define _GNU_SOURCE
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxConnections = 256, kBufferBytes = 8192, kCutBytes = 1 << 20 };

struct connection {
  int fd;
  int stalled;
  size_t used;
  char buffer[kBufferBytes];
};

static struct connection connections[kMaxConnections];
static long accepted, open_now;

static void send_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= (size_t)n;
  }
}

static void send_text(int fd, const char *text) { send_all(fd, text, strlen(text)); }

static void send_body(int fd, const char *body) {
  char head[128];
  snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\n\r\n", strlen(body));
  send_text(fd, head);
  send_text(fd, body);
}

// Answers one request for PATH; 0 when the connection is to be closed.
static int answer(struct connection *c, const char *path) {
  int fd = c->fd;
  if (strcmp(path, "/open") == 0) {
    char count[32];
    snprintf(count, sizeof count, "%ld", open_now);
    send_body(fd, count);
  } else if (strcmp(path, "/stall") == 0 || strcmp(path, "/upload") == 0) {
    c->stalled = 1;
  } else if (strcmp(path, "/stall-body") == 0) {
    char head[128];
    snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", kCutBytes);
    send_text(fd, head);
    char some[1000];
    memset(some, 's', sizeof some);
    send_all(fd, some, sizeof some);
    c->stalled = 1;
  } else if (strcmp(path, "/count") == 0) {
    char count[32];
    snprintf(count, sizeof count, "%ld", accepted);
    send_body(fd, count);
  } else if (strcmp(path, "/extra") == 0) {
    send_text(fd,
              "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nextra\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nforged\n");
  } else if (strcmp(path, "/understated") == 0) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef");
  } else if (strcmp(path, "/overstated") == 0) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nonly ten!\n");
    return 0;
  } else if (strcmp(path, "/cut") == 0) {
    char head[128];
    snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", kCutBytes);
    send_text(fd, head);
    char *half = malloc(kCutBytes / 2);
    memset(half, 'c', kCutBytes / 2);
    send_all(fd, half, kCutBytes / 2);
    free(half);
    return 0;
  } else {
    send_body(fd, "hello\n");
  }
  return 1;
}

// Answers every complete request head in the buffer (requests carry no
// body here); 0 when the connection is to be closed.
static int serve(struct connection *c) {
  for (;;) {
    char *end = memmem(c->buffer, c->used, "\r\n\r\n", 4);
    if (!end) return c->used < sizeof c->buffer;
    size_t head = (size_t)(end - c->buffer) + 4;
    char path[256] = "";
    sscanf(c->buffer, "%*s %255s", path);
    if (!answer(c, path)) return 0;
    if (c->stalled) return 1;
    memmove(c->buffer, c->buffer + head, c->used - head);
    c->used -= head;
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: keepalive-app PORT\n");
    return 2;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[1]))};
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
    perror("keepalive-app: listen");
    return 1;
  }
  for (int i = 0; i < kMaxConnections; i++) connections[i].fd = -1;
  for (;;) {
    struct pollfd ready[kMaxConnections + 1];
    ready[0] = (struct pollfd){.fd = listener, .events = POLLIN};
    for (int i = 0; i < kMaxConnections; i++) {
      ready[i + 1] = (struct pollfd){.fd = connections[i].fd,
                                     .events = connections[i].stalled ? POLLRDHUP : POLLIN};
    }
    if (poll(ready, kMaxConnections + 1, -1) < 0) continue;
    if (ready[0].revents & POLLIN) {
      int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
      int slot = 0;
      while (slot < kMaxConnections && connections[slot].fd >= 0) slot++;
      if (fd >= 0 && slot == kMaxConnections) close(fd);
      if (fd >= 0 && slot < kMaxConnections) {
        accepted++;
        open_now++;
        connections[slot].fd = fd;
        connections[slot].stalled = 0;
        connections[slot].used = 0;
      }
    }
    for (int i = 0; i < kMaxConnections; i++) {
      struct connection *c = &connections[i];
      if (c->fd < 0 || !(ready[i + 1].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
      ssize_t n = 0;
      if (!c->stalled) {
        n = recv(c->fd, c->buffer + c->used, sizeof c->buffer - c->used, 0);
        if (n > 0) c->used += (size_t)n;
      }
      if (n <= 0 || !serve(c)) {
        close(c->fd);
        c->fd = -1;
        open_now--;
      }
    }
  }
}
