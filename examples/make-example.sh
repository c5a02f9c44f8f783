#!/bin/sh
# Writes the example intermediate file with the project's generator:
#   examples/make-example.sh path/to/mkvop examples/backup.part
# A 5000-byte data area in volumes of 1000 bytes (six volumes), of which
# 1, 2, 4 and 5 are restored.
set -eu
exec "$1" --data 5000 --bcnt 1000 --restored 1,2,4,5 \
    --name BACKUP.TAR --time '2026-12-01 09:30:00' --dtime 32400 "$2"
