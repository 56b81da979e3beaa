// Small helpers the pages share: building elements, numbers for people, notices and dialogs.

// h('button', {class: 'x', onclick: fn}, 'text', child...): an element. Attributes starting
// with "on" become listeners; true/false set or leave out a flag attribute; text children
// become text nodes (never HTML).
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      element.addEventListener(name.slice(2), value);
    } else if (name === 'dataset') {
      Object.assign(element.dataset, value);
    } else if (value === true) {
      element.setAttribute(name, '');
    } else {
      element.setAttribute(name, String(value));
    }
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// Replaces an element's children.
export function fill(element, ...children) {
  element.replaceChildren();
  append(element, children);
  return element;
}

// 1536 -> "1.5 KB".
export function bytes(count) {
  const n = Number(count) || 0;
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

// 3725 -> "1 h 2 min".
export function duration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
  return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
}

// Seconds since 1970 -> the local time of day (or date and time when not today).
export function clock(seconds) {
  if (!seconds) return '';
  const when = new Date(seconds * 1000);
  const today = new Date().toDateString() === when.toDateString();
  return today ? when.toLocaleTimeString() : when.toLocaleString();
}

// --- Notices: what the engine or another console tells the person ---

// Shows a notice in the stack at the top; kind "info", "error" or "message". A notice stays
// until dismissed unless it is told to fade (ms).
export function notice(text, { kind = 'info', title = '', fade = 0 } = {}) {
  const stack = document.getElementById('notices');
  if (!stack) return;
  const close = h('button', { class: 'notice-close', type: 'button', 'aria-label': 'Dismiss' }, '×');
  const item = h('div', { class: `notice notice-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    h('div', { class: 'notice-body' }, title ? h('strong', {}, title) : null, h('span', {}, text)),
    close);
  close.addEventListener('click', () => item.remove());
  stack.append(item);
  while (stack.children.length > 5) stack.firstElementChild.remove();
  if (fade) setTimeout(() => item.remove(), fade);
}

// --- Dialogs ---

// A modal dialog with a form: fields are elements (see field()); submit(form) runs on Save
// and may throw an Error whose words are shown in the dialog. Answers a promise that settles
// when the dialog closes (true when saved).
export function formDialog({ title, fields, submitText = 'Save', submit, danger = false, wide = false }) {
  return new Promise((resolve) => {
    const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
    const cancel = h('button', { type: 'button', class: 'button' }, 'Cancel');
    const save = h('button', { type: 'submit', class: danger ? 'button danger' : 'button primary' }, submitText);
    const form = h('form', { method: 'dialog', class: 'dialog-form', novalidate: true },
      h('h2', { class: 'dialog-title' }, title),
      h('div', { class: 'dialog-fields' }, fields),
      error,
      h('div', { class: 'dialog-buttons' }, cancel, save));
    const dialog = h('dialog', { class: wide ? 'dialog wide' : 'dialog', 'aria-label': title }, form);
    let saved = false;
    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(saved);
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      save.disabled = true;
      error.hidden = true;
      try {
        await submit(form);
        saved = true;
        dialog.close();
      } catch (failure) {
        error.textContent = failure.message || String(failure);
        error.hidden = false;
        save.disabled = false;
      }
    });
    document.body.append(dialog);
    dialog.showModal();
    const first = form.querySelector('input:not([type=hidden]):not([readonly]):not([disabled]), select, textarea:not([readonly])');
    if (first) first.focus();
  });
}

// Asks yes or no; answers a promise of true when confirmed. action(): what confirming does
// (its failure is shown in the dialog).
export function confirmDialog(title, text, confirmText, action) {
  return formDialog({ title, fields: [h('p', {}, text)], submitText: confirmText, danger: true,
    submit: action });
}

let fieldCount = 0;

// A labelled input: field('Real name', {name: 'RealName', value: ...}). type "checkbox" puts
// the box before its label; hint adds a line below.
export function field(label, attributes = {}, hint = '') {
  fieldCount += 1;
  const id = attributes.id || `field-${fieldCount}`;
  const hintId = hint ? `${id}-hint` : undefined;
  const input = attributes.tag === 'textarea'
    ? h('textarea', { ...attributes, tag: undefined, id, 'aria-describedby': hintId }, attributes.value || '')
    : h('input', { type: 'text', ...attributes, id, 'aria-describedby': hintId });
  if (attributes.type === 'checkbox') {
    input.checked = !!attributes.checked;
    return h('div', { class: 'field field-check' }, input, h('label', { for: id }, label),
      hint ? h('small', { id: hintId }, hint) : null);
  }
  return h('div', { class: 'field' }, h('label', { for: id }, label), input,
    hint ? h('small', { id: hintId }, hint) : null);
}

// A labelled choice: selectField('Runs', [[0, 'Once'], [1, 'Every month']], 1, {name: 'x'});
// the option whose value is `value` is chosen.
export function selectField(label, options, value, attributes = {}) {
  const wrap = field(label, attributes);
  const old = wrap.querySelector('input');
  old.replaceWith(h('select', { id: old.id, name: attributes.name },
    options.map(([key, text]) => h('option', { value: String(key), selected: String(key) === String(value) }, text))));
  return wrap;
}

// A button that runs an action, shows that it is busy, and shows a failure as a notice.
export function actionButton(text, action, { kind = '', label = '' } = {}) {
  const button = h('button', { type: 'button', class: `button ${kind}`.trim(), 'aria-label': label || undefined }, text);
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      await action();
    } catch (error) {
      notice(error.message || String(error), { kind: 'error' });
    } finally {
      button.disabled = false;
    }
  });
  return button;
}
