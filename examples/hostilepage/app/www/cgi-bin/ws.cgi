#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# A WebSocket that says one thing and ends; noted like echo.cgi.
printf '%s %s cookie=%s\n' "$REQUEST_METHOD" "$REQUEST_URI" "$HTTP_COOKIE" >>/data/requests.log
accept=$(printf '%s' "${HTTP_SEC_WEBSOCKET_KEY}258EAFA5-E914-47DA-95CA-C5AB0DC85B11" |
  sha1sum | cut -d' ' -f1 | xxd -r -p | base64)
printf 'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
printf 'Sec-WebSocket-Accept: %s\r\n\r\n' "$accept"
# One unmasked text frame of 20 bytes.
busybox printf '\201\024hello over websocket'
sleep 1
