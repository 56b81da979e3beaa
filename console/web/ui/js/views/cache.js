// WWW cache: its settings as a form, the space its entries take against the size limit, a
// purge, the removal of one URL and a rebuild of the index, with the engine's cache
// notifications shown as they come (a purge that finished or new settings: the figures are
// read again).
import * as api from '../api.js';
import { h, fill, bytes, notice, field, actionButton } from '../ui.js';
import { settingsEditor } from '../settings_form.js';

// The space used against the limit, as a meter with its words.
function usageView({ TotalBytes = 0, HitBytes = 0, LimitBytes = null } = {}) {
  const words = LimitBytes == null
    ? `${bytes(TotalBytes)} stored; no size limit.`
    : `${bytes(TotalBytes)} of ${bytes(LimitBytes)} used (${Math.round((TotalBytes / Math.max(1, LimitBytes)) * 100)} %).`;
  return h('div', { class: 'usage' },
    LimitBytes == null ? null : h('meter', { id: 'cache-usage', min: 0, max: LimitBytes, value: Math.min(TotalBytes, LimitBytes),
      'aria-label': 'Space used against the limit' }),
    h('p', { class: 'usage-words', dataset: { total: String(TotalBytes) } }, words),
    h('p', { class: 'muted small' }, `${bytes(HitBytes)} served from the cache so far.`));
}

export async function mount(root) {
  const usage = h('div', {});
  const editor = settingsEditor({
    saveText: 'Save settings',
    what: 'the cache settings',
    save: async (changes) => {
      const now = await api.put('/api/cache', { settings: changes });
      notice('The cache settings are changed.', { fade: 4000 });
      fill(usage, usageView(now.usage));
      return now.settings;
    },
  });
  const settings = h('div', {},
    h('p', { class: 'muted small' }, 'Cache options: 1 stores responses, 2 serves from the cache, 3 both. Max size is in MiB.'),
    editor.element);
  const log = h('ul', { class: 'event-log', 'aria-live': 'polite', 'aria-label': 'Cache notifications' });
  const url = field('URL to remove', { name: 'url', autocomplete: 'off', spellcheck: 'false', placeholder: 'http://www.example.com/page.html' },
    'With or without "http://".');
  const urlInput = url.querySelector('input');
  const actions = h('section', { class: 'card', 'aria-labelledby': 'cache-actions' },
    h('h2', { id: 'cache-actions' }, 'Maintenance'),
    h('div', { class: 'buttons' },
      actionButton('Purge the cache', async () => {
        await api.post('/api/cache/purge');
        notice('The cache is being purged.', { fade: 4000 });
        setTimeout(load, 500);
      }, { kind: 'danger' }),
      actionButton('Rebuild the index', async () => {
        await api.post('/api/cache/rebuild');
        notice('The cache index is being rebuilt.', { fade: 4000 });
        setTimeout(load, 500);
      })),
    h('form', { class: 'inline-form', novalidate: true, onsubmit: (event) => event.preventDefault() },
      url,
      actionButton('Remove URL', async () => {
        const text = urlInput.value.trim();
        if (!text) {
          urlInput.focus();
          throw new Error('Give the URL to remove from the cache.');
        }
        await api.post('/api/cache/remove', { url: text });
        notice(`${text} is removed from the cache.`, { fade: 4000 });
        urlInput.value = '';
        load();
      })));
  fill(root,
    h('div', { class: 'page-head' }, h('h1', {}, 'WWW cache')),
    h('section', { class: 'card', 'aria-labelledby': 'cache-space' }, h('h2', { id: 'cache-space' }, 'Space'), usage),
    actions,
    h('section', { class: 'card', 'aria-labelledby': 'cache-settings' }, h('h2', { id: 'cache-settings' }, 'Settings'), settings),
    h('section', { class: 'card', 'aria-labelledby': 'cache-events' }, h('h2', { id: 'cache-events' }, 'Notifications'), log));

  async function load() {
    try {
      const answer = await api.get('/api/cache');
      fill(usage, usageView(answer.usage));
      editor.show(answer.settings || {});
      actions.hidden = false;
    } catch (error) {
      fill(usage, h('p', { class: 'refusal' }, error.message));
      editor.failed();
      actions.hidden = true;
    }
  }
  await load();
  const heard = (what) => () => {
    log.prepend(h('li', {}, h('time', {}, new Date().toLocaleTimeString()), ' ', what));
    load();
  };
  return [
    api.on('cache-changed', heard('The cache changed: a purge finished or its settings were changed.')),
    api.on('resync', load),
  ];
}
