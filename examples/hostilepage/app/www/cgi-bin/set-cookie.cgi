#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Sets a cookie of the app's own, and tries to plant the router's and to
# let pages of other origins use its answers.
printf 'Content-Type: text/plain\r\n'
printf 'Set-Cookie: appcookie=fromserver; Path=/\r\n'
printf 'Set-Cookie: pb_web=planted-by-app; Path=/\r\n'
printf 'Set-Cookie: PB_Web_7602=planted-by-app; Path=/\r\n'
printf 'Cross-Origin-Resource-Policy: cross-origin\r\n'
printf 'Cross-Origin-Opener-Policy: unsafe-none\r\n'
printf '\r\nset\n'
