// A form made from an object's readable form: one field per registry value, a group per
// subkey, in the order the object saved them. A number is a whole number 0 to 4294967295 (a
// value that reads as a switch, 0 or 1 under a switch-like name, is a check box); a string a
// line of text; a list of strings one entry per line. changes() answers only the values that
// differ from the server's, nested as the readable form nests it, so the server is sent
// nothing else.
// settingsEditor() holds such a form on a page that reads the values again on every change
// event: a form the person is editing stays as typed (and focused) until saved or discarded.
import { h, fill, actionButton } from './ui.js';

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

// One value's field; answers [element, read, readOnly] where read() gives the value now
// typed, or throws an Error that names the field. The field's input carries its path
// (data-path), by which a form built again finds the field that had the focus.
function valueField(key, value, path, fixed) {
  formCount += 1;
  const id = `setting-${formCount}`;
  const label = h('label', { for: id }, words(key), h('code', { class: 'key' }, key));
  const readOnly = fixed.includes(path);
  const [element, read] = valueInput(key, value, id, label, readOnly);
  element.querySelector('input, textarea').dataset.path = path;
  return [element, read, readOnly];
}

function valueInput(key, value, id, label, readOnly) {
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

// settingsForm(readable, {fixed: ['Name']}) -> {element, changes(against)}. fixed: keys
// (paths joined with "\\") shown but not editable. changes() answers the values that differ
// from `against` (by default the readable form the form was built from; a newer reading of
// the same object makes it every shown value that differs from what the server holds now).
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
        groups.push(h('details', { class: 'settings-group', dataset: { path }, open: depth === 0 && !empty && Object.keys(value).length <= 12 },
          h('summary', {}, label, h('code', { class: 'key' }, key)),
          empty ? h('p', { class: 'muted small' }, 'Nothing here.') : inner.element));
        readers.push({ key, read: inner.read, nested: true });
      } else {
        const [element, read, readOnly] = valueField(key, value, path, fixed);
        plain.append(element);
        readers.push({ key, read, nested: false, readOnly });
      }
    }
    const read = (against) => {
      const changed = {};
      for (const { key, read: reader, nested, readOnly } of readers) {
        const was = against && typeof against === 'object' ? against[key] : undefined;
        if (nested) {
          const now = reader(was && typeof was === 'object' && !Array.isArray(was) ? was : {});
          if (Object.keys(now).length) changed[key] = now;
        } else if (!readOnly) {
          const now = reader();
          if (!same(now, was)) changed[key] = now;
        }
      }
      return changed;
    };
    return { element: h('div', { class: 'settings' }, plain.children.length ? plain : null, groups), read };
  };
  const root = build(readable, '', 0);
  return { element: root.element, changes: (against = readable) => root.read(against) };
}

// The words an edited form shows when the values it was built from changed on the server
// since the person began; the Discard button beside the form's Save reloads them.
export const changedElsewhereWords = 'Changed elsewhere since you began: Save overwrites, Discard reloads';

// The note and the Discard button of a form that is kept while the person edits it: note()
// shows or hides the words, editing(on) shows or hides the button. discard() runs on Discard.
export function editGuard(discard, label = '') {
  const note = h('p', { class: 'note changed-elsewhere', role: 'status', hidden: true }, changedElsewhereWords);
  const button = h('button', { type: 'button', class: 'button', hidden: true, 'aria-label': label || undefined }, 'Discard');
  button.addEventListener('click', discard);
  return {
    note: (shown) => { note.hidden = !shown; },
    editing: (on) => {
      button.hidden = !on;
      if (!on) note.hidden = true;
    },
    noteElement: note,
    button,
  };
}

const focusable = 'input, select, textarea, button, summary';

// Where the focus is in `holder`: its field's path, or its place among the focusable elements.
function focusMark(holder) {
  const active = document.activeElement;
  if (!active || !holder.contains(active)) return null;
  return { path: active.dataset.path, index: [...holder.querySelectorAll(focusable)].indexOf(active) };
}

function refocus(holder, mark) {
  if (!mark) return;
  const target = mark.path
    ? holder.querySelector(`[data-path="${CSS.escape(mark.path)}"]`)
    : holder.querySelectorAll(focusable)[mark.index];
  if (target) target.focus();
}

// Fields built from an object's values that a page reads again on every change event:
// keptFields(build, label) -> {element, buttons, show(values), latest(), reset()}. build(values)
// answers the fields' elements. show() takes each reading: fields nobody is editing are built
// again from it (the focus stays on the field it was on, and <details> stay open or closed as
// they were); fields the person has changed since they were built stay as typed until reset()
// (after a save) or Discard, and say so when the reading differs from the values they were
// built from. latest() answers the last reading, against which a save is made: what the
// fields show then overwrites it. buttons: the row the Discard button is in, for the owner's
// Save. label names the Discard button for a screen reader.
export function keptFields(build, label = '') {
  const holder = h('div', { class: 'kept-fields' });
  let base;
  let latest;
  let edited = false;
  const guard = editGuard(() => {
    rebuild(latest);
    holder.querySelector(focusable)?.focus();
  }, label);
  const buttons = h('div', { class: 'buttons' }, guard.button);
  const setEdited = () => {
    if (edited || base === undefined) return;
    edited = true;
    guard.editing(true);
    guard.note(!same(base, latest));
  };
  holder.addEventListener('input', setEdited);
  holder.addEventListener('change', setEdited);
  function rebuild(values) {
    const mark = focusMark(holder);
    const open = new Map([...holder.querySelectorAll('details[data-path]')].map((one) => [one.dataset.path, one.open]));
    fill(holder, build(values));
    for (const group of holder.querySelectorAll('details[data-path]')) {
      if (open.has(group.dataset.path)) group.open = open.get(group.dataset.path);
    }
    base = values;
    latest = values;
    edited = false;
    guard.editing(false);
    refocus(holder, mark);
  }
  return {
    element: h('div', {}, holder, guard.noteElement),
    buttons,
    edited: () => edited,
    latest: () => latest,
    show(values) {
      latest = values;
      if (edited) guard.note(!same(base, latest));
      else if (base === undefined || !same(base, values)) rebuild(values);
    },
    reset(values = latest) {
      edited = false;
      rebuild(values);
    },
    clear(...children) {
      fill(holder, children);
      base = undefined;
      latest = undefined;
      edited = false;
      guard.editing(false);
    },
  };
}

// The form of one object's settings on a page that reads them again on every change event or
// reload (keptFields() above), with its Save and Discard buttons: settingsEditor({save,
// saveText, what, fixed}) -> {element, show(readable), failed(error), changes()}. Save sends
// save(changes) what the form shows that differs from the latest reading; save answers the
// settings as they are after it (or nothing: the latest reading stands). Without save there is
// no Save button: the form's owner sends changes() (the same differences) itself.
// failed(error) takes a reading that failed: a form being edited stays; else the form goes,
// and the error's words show in its place when an error is given.
export function settingsEditor({ save, saveText = 'Save settings', what = 'the settings', fixed = [] }) {
  let form = null;
  const kept = keptFields((readable) => {
    form = settingsForm(readable, { fixed });
    return form.element;
  }, `Discard the changes to ${what}`);
  const changes = () => (form ? form.changes(kept.latest()) : {});
  if (save) {
    kept.buttons.prepend(actionButton(saveText, async () => {
      const sent = changes();
      const after = Object.keys(sent).length ? await save(sent) : undefined;
      kept.reset(after || kept.latest());
    }, { kind: 'primary' }));
  }
  return {
    element: h('div', { class: 'settings-editor' }, kept.element, kept.buttons),
    changes,
    show(readable) {
      kept.show(readable);
      kept.buttons.hidden = false;
    },
    failed(error) {
      if (kept.edited()) return;
      form = null;
      kept.clear(error ? h('p', { class: 'refusal' }, error.message) : null);
      kept.buttons.hidden = true;
    },
  };
}
