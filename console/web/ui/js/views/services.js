// Services: every service of the engine with its class, port, bindings and run state; start,
// stop, add (any class, from the engine's own defaults), edit (a form made from the settings'
// registry names) and delete; saving the configuration and reloading it.
import * as api from '../api.js';
import { h, fill, notice, formDialog, confirmDialog, actionButton } from '../ui.js';
import { settingsForm, settingsEditor } from '../settings_form.js';

const classLabels = {
  CWWWService: 'WWW proxy', CFTPService: 'FTP proxy', CTelnetService: 'Telnet proxy',
  CPOP3Service: 'POP3 proxy', CSOCKSService: 'SOCKS proxy', CRealAudioService: 'RealAudio proxy',
  CVDOLiveService: 'VDOLive proxy', CXDMAService: 'XDMA proxy', CTCPMappingService: 'TCP mapping',
  CUDPMappingService: 'UDP mapping', CWRPService: 'Winsock redirector', CDNSService: 'DNS',
  CDHCPService: 'DHCP', CZNPService: 'ZNP discovery', CRemoteControlService: 'Console service',
  CLogWebService: 'Log web server',
};

export function classLabel(name) {
  return classLabels[name] || String(name || '').replace(/^C/, '').replace(/Service$/, '') || 'Service';
}

const stateText = { started: 'Running', stopped: 'Stopped', 'partly started': 'Partly running' };

function stateBadge(state) {
  const kind = state === 'started' ? 'ok' : state === 'stopped' ? 'off' : 'warn';
  return h('span', { class: `badge badge-${kind}` }, stateText[state] || state || 'Unknown');
}

function serviceUrl(name, action = '') {
  return `/api/services/${api.part(name)}${action ? `/${action}` : ''}`;
}

// The start or stop button of one service; the row's state follows the engine's answer.
function startStop(service, showState) {
  const running = service.RunState !== 'stopped';
  const verb = running ? 'Stop' : 'Start';
  const act = async () => {
    const answer = await api.post(serviceUrl(service.Name, running ? 'stop' : 'start'));
    service.RunState = answer.RunState || service.RunState;
    showState(service);
    if (!running && service.RunState !== 'started') {
      notice(`${service.Name} did not start completely: is its port taken, or its binding missing?`, { kind: 'error' });
    }
  };
  // The console service carries this page's own connection to the engine.
  const cutsConsoles = running && service.ServiceType === 'CRemoteControlService';
  return actionButton(verb, () => (cutsConsoles
    ? confirmDialog(`Stop ${service.Name}?`, 'Every console loses its connection to the engine, this one included, until the service is started again on the engine’s machine.', 'Stop it', act)
    : act()), { kind: running ? '' : 'primary', label: `${verb} ${service.Name}` });
}

// The table of services; compact leaves out editing (the overview's). reload(): run after a
// change that alters the list.
export function serviceTable(services, { compact = false, reload = () => {} } = {}) {
  const body = h('tbody', {});
  for (const service of services) {
    const stateCell = h('td', { 'data-label': 'State' });
    const actions = h('td', { class: 'actions', 'data-label': '' });
    const showState = (now) => {
      fill(stateCell, stateBadge(now.RunState));
      fill(actions, startStop(now, showState), compact ? null : [
        actionButton('Edit', () => editService(now.Name, reload), { label: `Edit ${now.Name}` }),
        now.system ? null : actionButton('Delete', () => deleteService(now.Name, reload), { kind: 'danger-text', label: `Delete ${now.Name}` }),
      ]);
    };
    showState(service);
    body.append(h('tr', { dataset: { service: service.Name } },
      h('th', { scope: 'row', 'data-label': 'Service' }, service.Name,
        service.Enabled === false ? h('span', { class: 'tag' }, 'disabled') : null),
      h('td', { 'data-label': 'Class' }, classLabel(service.ServiceType)),
      h('td', { 'data-label': 'Port', class: 'num' }, String(service.PortNumber ?? '')),
      h('td', { 'data-label': 'Bindings', class: 'mono' }, service.Bindings === 'all' ? 'every interface' : String(service.Bindings ?? '')),
      stateCell, actions));
  }
  if (!services.length) body.append(h('tr', {}, h('td', { colspan: 6, class: 'muted' }, 'No services.')));
  return h('div', { class: 'table-wrap' }, h('table', { class: 'list' },
    h('thead', {}, h('tr', {}, ['Service', 'Class', 'Port', 'Bindings', 'State'].map((t) => h('th', { scope: 'col' }, t)),
      h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Actions')))),
    body));
}

// Save and reload of the whole configuration, with the note that changes may live only in
// memory (the engine does not tell whether it saves them at once).
export function saveBar(autoSave, onReload = () => {}) {
  const save = actionButton('Save configuration', async () => {
    await api.post('/api/commit');
    notice('The configuration is saved.', { fade: 4000 });
  }, { kind: 'primary' });
  const reload = actionButton('Reload saved', async () => {
    await api.post('/api/reload');
    notice('The saved configuration was read again.', { fade: 4000 });
    onReload();
  });
  return h('div', { class: 'save-bar' },
    autoSave === true ? null : h('p', { class: 'note', role: 'note' },
      'Service changes may live only in memory until you save the configuration (the engine may have automatic saving off).'),
    h('div', { class: 'buttons' }, save, reload));
}

// The dialog that edits a service's settings; while it is open the service is read again
// whenever it changes, so that the form follows it, or, once edited, says it changed.
async function editService(name, reload) {
  const service = await api.get(serviceUrl(name));
  const editor = settingsEditor({ what: `the settings of ${name}`, fixed: ['Name', 'ServiceType'] });
  editor.show(service.settings || {});
  const readAgain = async () => {
    try {
      editor.show((await api.get(serviceUrl(name))).settings || {});
    } catch {
      // Deleted meanwhile, or the engine is away: Save says so in its own words.
    }
  };
  const stops = [
    api.on('service-changed', (data) => { if (data.text1 === name) readAgain(); }),
    api.on('resync', readAgain),
  ];
  await formDialog({
    title: `Edit ${name}`,
    wide: true,
    fields: [h('p', { class: 'muted' }, `${classLabel(service.ServiceType)} · ${stateText[service.RunState] || service.RunState}`), editor.element],
    submit: async () => {
      const changes = editor.changes();
      if (!Object.keys(changes).length) return;
      await api.put(serviceUrl(name), { settings: changes });
      notice(`${name} is changed.`, { fade: 4000 });
      reload();
    },
  });
  for (const stop of stops) stop();
}

function deleteService(name, reload) {
  return confirmDialog(`Delete ${name}?`, `The service stops and its settings are removed.`, 'Delete', async () => {
    await api.del(serviceUrl(name));
    notice(`${name} is deleted.`, { fade: 4000 });
    reload();
  });
}

async function addService(reload) {
  const { classes = [] } = await api.get('/api/service-classes');
  if (!classes.length) throw new Error('The engine offers no class of service to add.');
  const select = h('select', { id: 'add-class', name: 'class' },
    classes.map((one) => h('option', { value: one.ServiceType }, one.Description || classLabel(one.ServiceType))));
  const nameInput = h('input', { id: 'add-name', name: 'Name', required: true, autocomplete: 'off' });
  const holder = h('div', {});
  let form = null;
  let lastDefaultName = '';
  const choose = () => {
    const chosen = classes.find((one) => one.ServiceType === select.value) || classes[0];
    const defaults = { ...(chosen.defaults || {}) };
    const defaultName = defaults.Name || chosen.Description || classLabel(chosen.ServiceType);
    if (!nameInput.value || nameInput.value === lastDefaultName) nameInput.value = defaultName;
    lastDefaultName = defaultName;
    delete defaults.Name;
    delete defaults.ServiceType;
    form = settingsForm(defaults, {});
    fill(holder, form.element);
  };
  select.addEventListener('change', choose);
  choose();
  await formDialog({
    title: 'Add a service',
    wide: true,
    submitText: 'Add service',
    fields: [
      h('div', { class: 'field' }, h('label', { for: 'add-class' }, 'Class'), select),
      h('div', { class: 'field' }, h('label', { for: 'add-name' }, 'Name'), nameInput),
      h('p', { class: 'muted small' }, 'The settings start as the engine sets a new service of this class up.'),
      holder,
    ],
    submit: async () => {
      const name = nameInput.value.trim();
      if (!name) throw new Error('Give the service a name.');
      await api.post('/api/services', { ServiceType: select.value, Name: name, settings: form.changes() });
      notice(`${name} is added.`, { fade: 4000 });
      reload();
    },
  });
}

export async function mount(root) {
  const list = h('div', {});
  const add = h('div', { class: 'buttons' }, actionButton('Add service', () => addService(load), { kind: 'primary' }));
  const bar = saveBar(null, () => load());
  fill(root,
    h('div', { class: 'page-head' }, h('h1', {}, 'Services'), add),
    bar,
    h('section', { class: 'card', 'aria-label': 'Services' }, list));
  async function load() {
    try {
      const { services = [] } = await api.get('/api/services');
      fill(list, serviceTable(services, { reload: load }));
      add.hidden = false;
      bar.hidden = false;
    } catch (error) {
      // Nothing to show or change: only the engine's words stay.
      fill(list, h('p', { class: 'refusal' }, error.message));
      add.hidden = true;
      bar.hidden = true;
    }
  }
  await load();
  return ['service-added', 'service-deleted', 'service-changed', 'service-state', 'resync'].map((name) => api.on(name, load));
}
