#!/bin/bash
# Stand-in for the board's "/usr/sbin/get_inode_list.sh", run when the RAM disk has no inodes left:
# records each call as one line in $STANDIN_DIR/get_inode_list.calls (default /tmp/standins).
dir=${STANDIN_DIR:-/tmp/standins}
mkdir -p "$dir"
echo "called" >>"$dir/get_inode_list.calls"
# While $STANDIN_DIR/get_inode_list.hold exists it hangs, deaf to SIGTERM (at most 60 s).
if [ -e "$dir/get_inode_list.hold" ]; then
  trap '' TERM
  for _ in $(seq 600); do [ -e "$dir/get_inode_list.hold" ] || break; sleep 0.1; done
fi
