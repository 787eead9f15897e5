// Stand-in page: one command through the bridge, and every event shown as it arrives.
const bridge = window.__QUORVEL_BRIDGE__;
const show = (id, text) => {
  document.getElementById(id).textContent = text;
};

if (!bridge) {
  show('answer', 'no shell bridge');
} else {
  bridge.invoke('shell:app_version', {}).then((v) => show('version', v), (e) => show('version', 'error: ' + e));
  bridge
    .invoke('app_get_initial_state', {})
    .then((answer) => show('answer', JSON.stringify(answer)), (error) => show('answer', 'error: ' + error));
  for (const channel of ['indexing://progress', 'indexing://error', 'library://changed', 'models://download',
    'test://event']) {
    bridge.listen(channel, (payload) => show('event', channel + ' ' + JSON.stringify(payload)));
  }
}
