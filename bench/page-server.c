// SPDX-License-Identifier: Apache-2.0
// The app of bench/proxy.sh: an HTTP/1.1 server that answers GET /file with a
// file of FILE_BYTES and every other request with a page of PAGE_BYTES,
// kept-alive, from WORKERS worker processes, so the proxy in front of it is
// what the benchmark sees. Built static by the benchmark: the sandbox's root
// file system has no C library.
// usage: page-server PORT PAGE_BYTES FILE_BYTES WORKERS
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxEvents = 64, kBufferBytes = 16384 };

struct connection {
  int fd;
  size_t used;
  char buffer[kBufferBytes];
};

struct answer {
  char *bytes;
  size_t size;
};

static struct answer page, file;

static int send_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

// Answers every complete request head in the buffer; -1 when the connection
// is to be closed. Requests carry no body here.
static int serve(struct connection *c) {
  for (;;) {
    char *end = memmem(c->buffer, c->used, "\r\n\r\n", 4);
    if (!end) return c->used == sizeof c->buffer ? -1 : 0;
    size_t head = (size_t)(end - c->buffer) + 4;
    int http10 = memmem(c->buffer, head, "HTTP/1.0", 8) != NULL;
    int close_asked = memmem(c->buffer, head, "Connection: close", 17) != NULL ||
                      memmem(c->buffer, head, "connection: close", 17) != NULL;
    const struct answer *a = head > 10 && memcmp(c->buffer, "GET /file ", 10) == 0 ? &file : &page;
    if (send_all(c->fd, a->bytes, a->size) != 0 || http10 || close_asked) return -1;
    memmove(c->buffer, c->buffer + head, c->used - head);
    c->used -= head;
  }
}

static void run(int listener) {
  int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
  struct epoll_event events[kMaxEvents];
  for (;;) {
    int ready = epoll_wait(epoll, events, kMaxEvents, -1);
    for (int i = 0; i < ready; i++) {
      struct connection *c = events[i].data.ptr;
      if (!c) {
        int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c = calloc(1, sizeof *c);
        c->fd = fd;
        struct epoll_event add = {.events = EPOLLIN, .data.ptr = c};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &add);
        continue;
      }
      ssize_t n = recv(c->fd, c->buffer + c->used, sizeof c->buffer - c->used, 0);
      if (n > 0) c->used += (size_t)n;
      if (n <= 0 || serve(c) != 0) {
        close(c->fd);
        free(c);
      }
    }
  }
}

static struct answer make_answer(const char *type, size_t bytes) {
  struct answer a = {.bytes = malloc(bytes + 128)};
  int head = snprintf(a.bytes, 128,
                      "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\n\r\n",
                      type, bytes);
  memset(a.bytes + head, 'x', bytes);
  a.size = (size_t)head + bytes;
  return a;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: page-server PORT PAGE_BYTES FILE_BYTES WORKERS\n");
    return 2;
  }
  int port = atoi(argv[1]);
  page = make_answer("text/plain", (size_t)atol(argv[2]));
  file = make_answer("text/javascript", (size_t)atol(argv[3]));
  int workers = atoi(argv[4]);

  // Non-blocking: every worker is woken for a new connection, one takes it.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
      listen(listener, 1024) != 0) {
    perror("page-server: listen");
    return 1;
  }
  for (int i = 1; i < workers; i++) {
    if (fork() == 0) break;
  }
  run(listener);
}
