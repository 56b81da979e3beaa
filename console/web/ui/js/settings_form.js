// A form made from an object's readable form: one field per registry value, a group per
// subkey, in the order the object saved them. A number is a whole number 0 to 4294967295 (a
// value that reads as a switch, 0 or 1 under a switch-like name, is a check box); a string a
// line of text; a list of strings one entry per line. changes() answers only what the person
// changed, nested as the readable form nests it, so the server is sent nothing else.
import { h } from './ui.js';

const switchName = /^(Enabled?|Enable[A-Z]|Use[A-Z]|Allow[A-Z]|Include[A-Z]|Is[A-Z]|Disable[A-Z]|Require[A-Z]|Auto[A-Z]|Specify[A-Z]|Limit[A-Z]|Reuse[A-Z]|TimeOut[A-Z])|Enabled$/;
const maxDword = 4294967295;
let formCount = 0;

// "SessionTimeout" -> "Session timeout", "DNSServer1" -> "DNS server 1".
export function words(key) {
  const spaced = key
    .replace(/([a-z])([A-Z])/g, '$1 $2')
    .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
    .replace(/([A-Za-z])(\d)/g, '$1 $2')
    .replace(/_/g, ' ');
  return spaced.split(' ').map((word, i) => (i === 0 || /^[A-Z0-9]{2,}$/.test(word) ? word : word.toLowerCase())).join(' ');
}

function isSwitch(key, value) {
  return (value === 0 || value === 1) && switchName.test(key);
}

// One value's field; answers [element, read] where read() gives the value now typed, or
// throws an Error that names the field.
function valueField(key, value, path, fixed) {
  formCount += 1;
  const id = `setting-${formCount}`;
  const label = h('label', { for: id }, words(key), h('code', { class: 'key' }, key));
  const readOnly = fixed.includes(path);
  if (typeof value === 'number' && isSwitch(key, value)) {
    const box = h('input', { type: 'checkbox', id, disabled: readOnly });
    box.checked = value === 1;
    return [h('div', { class: 'field field-check' }, box, label), () => (box.checked ? 1 : 0)];
  }
  if (typeof value === 'number') {
    const input = h('input', { type: 'number', id, min: 0, max: maxDword, step: 1, value: String(value), inputmode: 'numeric', readonly: readOnly });
    return [h('div', { class: 'field' }, label, input), () => {
      const text = input.value.trim();
      if (!/^\d+$/.test(text) || Number(text) > maxDword) {
        input.focus();
        throw new Error(`${words(key)} must be a whole number from 0 to ${maxDword}.`);
      }
      return Number(text);
    }];
  }
  if (Array.isArray(value)) {
    const area = h('textarea', { id, rows: Math.min(6, Math.max(2, value.length + 1)), readonly: readOnly }, value.join('\n'));
    return [h('div', { class: 'field' }, label, area, h('small', {}, 'One entry per line.')),
      () => area.value.split('\n').map((line) => line.trim()).filter((line) => line)];
  }
  const input = h('input', { type: 'text', id, value: String(value ?? ''), readonly: readOnly, autocomplete: 'off', spellcheck: 'false' });
  return [h('div', { class: 'field' }, label, input), () => input.value];
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// settingsForm(readable, {fixed: ['Name']}) -> {element, changes()}. fixed: keys (paths joined
// with "\\") shown but not editable.
export function settingsForm(readable, { fixed = [] } = {}) {
  const build = (object, prefix, depth, parentLabel = '') => {
    const readers = [];
    const plain = h('div', { class: 'settings-grid' });
    const groups = [];
    for (const [key, value] of Object.entries(object)) {
      const path = prefix ? `${prefix}\\${key}` : key;
      if (value && typeof value === 'object' && !Array.isArray(value)) {
        const label = /^\d+$/.test(key) && parentLabel ? `${parentLabel.replace(/s$/, '')} ${Number(key) + 1}` : words(key);
        const inner = build(value, path, depth + 1, words(key));
        const empty = !Object.keys(value).length;
        groups.push(h('details', { class: 'settings-group', open: depth === 0 && !empty && Object.keys(value).length <= 12 },
          h('summary', {}, label, h('code', { class: 'key' }, key)),
          empty ? h('p', { class: 'muted small' }, 'Nothing here.') : inner.element));
        readers.push([key, inner.read, value, true]);
      } else {
        const [element, read] = valueField(key, value, path, fixed);
        plain.append(element);
        readers.push([key, read, value, false]);
      }
    }
    const read = () => {
      const changed = {};
      for (const [key, reader, old, nested] of readers) {
        const now = reader();
        if (nested) {
          if (Object.keys(now).length) changed[key] = now;
        } else if (!same(now, old)) {
          changed[key] = now;
        }
      }
      return changed;
    };
    return { element: h('div', { class: 'settings' }, plain.children.length ? plain : null, groups), read };
  };
  const root = build(readable, '', 0);
  return { element: root.element, changes: root.read };
}
