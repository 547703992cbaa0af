#!/bin/sh
# What reached the app: its cookies, any credentials, and a form's fields.
printf 'Content-Type: text/plain\r\n\r\n'
printf 'cookie=%s\n' "$HTTP_COOKIE"
printf 'authorization=%s\n' "$HTTP_AUTHORIZATION"
if [ "$REQUEST_METHOD" = POST ]; then
  printf 'form='
  head -c "${CONTENT_LENGTH:-0}"
  printf '\n'
fi
