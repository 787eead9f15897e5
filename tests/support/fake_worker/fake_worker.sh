#!/bin/sh
# A scripted embedding worker for the worker client tests. It speaks just
# enough of the worker protocol to play one misbehaviour, chosen by $1:
#
#   echo                  Ready, then every image answered with an embedding whose
#                         modelProfileId is the image path; leaves at shutdown
#   exit_at_once          leaves before reading anything
#   exit_after_init       reads the Init line, then leaves without answering
#   hang                  never reads, never answers
#   garbage_before_ready  non-protocol lines first, then behaves as echo
#   refuse_null           Ready with ok false and a null reason
#   refuse_reason         Ready with ok false and a reason
#   error_on_init         answers Init with an Error
#   encoded_on_init       answers Init with an EncodedImage
#   stale_first           before each answer: a Ready and an answer to the previous id
#   stale_on_gates <dir>  before each answer: eight answers to the previous id, then
#                         the answer, the n-th of these nine messages sent only once
#                         <dir>/<n> exists
#   hang_on_encode        Ready, then silent from the first image on
#   die_on_encode         Ready, then leaves (status 3) at the first image
#   error_on_encode       Ready, then an Error for the first image, echo after
#   err_on_encode         Ready, then an Err output for the first image, echo after
#   bad_utf8_on_encode    Ready, then a line that is not UTF-8 at the first image
#   ignore_shutdown       as echo, but stays (silent) after shutdown
#   gated <file>          as echo with 768-dimension vectors, but every image after
#                         the second is answered only once <file> exists
# The client passes "--embedding-worker" after the mode (and its file); it is
# ignored.
mode=$1
ready='{"type":"ready","ok":true,"reason":null}'
first_image=1
images=0
vector='0.6,0.8'
dim=2
if [ "$mode" = stale_on_gates ]; then
  gates=$2
fi
if [ "$mode" = gated ]; then
  gate=$2
  vector=1
  dim=768
  i=1
  while [ $i -lt $dim ]; do vector="$vector,0"; i=$((i + 1)); done
fi

answer() {  # answer <id> <path>
  printf '{"type":"encoded_image","request_id":%s,"output":{"Ok":{"vector":[%s],"embeddingDim":%s,"modelProfileId":"%s","runtimeProviderId":"cpu"}}}\n' "$1" "$vector" "$dim" "$2"
}

case "$mode" in
  exit_at_once) exit 0 ;;
  exit_after_init) read -r _line; exit 0 ;;
  hang) exec sleep 600 ;;
  garbage_before_ready)
    printf 'worker starting\n'
    printf '{"type":"ready"}\n'
    printf '   \n'
    printf '{"type":"ready","ok":true} trailing\n'
    ;;
esac

while IFS= read -r line; do
  case "$line" in
    *'"type":"init"'*)
      case "$mode" in
        refuse_null) printf '%s\n' '{"type":"ready","ok":false,"reason":null}' ;;
        refuse_reason) printf '%s\n' '{"type":"ready","ok":false,"reason":"Model files are not installed for this profile."}' ;;
        error_on_init) printf '%s\n' '{"type":"error","message":"invalid worker request: scripted"}' ;;
        encoded_on_init) printf '%s\n' '{"type":"encoded_image","request_id":0,"output":{"Err":"too \"early\""}}' ;;
        *) printf '%s\n' "$ready" ;;
      esac
      ;;
    *'"type":"encode_image"'*)
      id=${line#*'"request_id":'}
      id=${id%%,*}
      path=${line#*'"image_path":"'}
      path=${path%%'"'*}
      if [ "$first_image" = 1 ]; then
        first_image=0
        case "$mode" in
          hang_on_encode) exec sleep 600 ;;
          die_on_encode) exit 3 ;;
          error_on_encode) printf '%s\n' '{"type":"error","message":"scripted failure"}'; continue ;;
          err_on_encode) printf '{"type":"encoded_image","request_id":%s,"output":{"Err":"cannot decode %s"}}\n' "$id" "$path"; continue ;;
          bad_utf8_on_encode) printf '\377\376\n'; continue ;;
        esac
      fi
      images=$((images + 1))
      if [ "$mode" = gated ] && [ $images -gt 2 ]; then
        # Polls: a shell has no way to wait for a file to appear.
        while [ ! -e "$gate" ]; do sleep 0.02; done
      fi
      if [ "$mode" = stale_first ]; then
        printf '%s\n' "$ready"
        answer $((id - 1)) stale
      fi
      if [ "$mode" = stale_on_gates ]; then
        for n in 1 2 3 4 5 6 7 8; do
          while [ ! -e "$gates/$n" ]; do sleep 0.02; done
          answer $((id - 1)) stale
        done
        while [ ! -e "$gates/9" ]; do sleep 0.02; done
      fi
      answer "$id" "$path"
      ;;
    *'"type":"shutdown"'*)
      if [ "$mode" = ignore_shutdown ]; then exec sleep 600; fi
      exit 0
      ;;
  esac
done
exit 0
