#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# What reached the app: its cookies, any credentials, and a form's fields.
# Every request is also noted in /data/requests.log, so a test can tell what
# got as far as the app.
printf '%s %s cookie=%s\n' "$REQUEST_METHOD" "$REQUEST_URI" "$HTTP_COOKIE" >>/data/requests.log
printf 'Content-Type: text/plain\r\n\r\n'
printf 'cookie=%s\n' "$HTTP_COOKIE"
printf 'authorization=%s\n' "$HTTP_AUTHORIZATION"
if [ "$REQUEST_METHOD" = POST ]; then
  printf 'form='
  head -c "${CONTENT_LENGTH:-0}"
  printf '\n'
fi
