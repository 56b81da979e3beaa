// Accounts: the engine's users and groups, each user's traffic totals; adding, editing (real
// name, enabled, group membership, the account's flags), deleting, and passwords.
import * as api from '../api.js';
import { h, fill, bytes, duration, notice, formDialog, confirmDialog, field, actionButton } from '../ui.js';
import { keptFields } from '../settings_form.js';

// The account flags a person edits, with what each means.
const userFlags = [
  ['AccountEnabled', 'Account enabled', 'The account may be used to sign in and to use the services.'],
  ['UserMustChangePassword', 'Must change the password at the next console sign-in', ''],
  ['UserCannotChangePassword', 'May not change the password', 'Only an administrator can set it.'],
  ['AuditUser', 'Write an audit file of this user’s sessions', ''],
];

function userUrl(name) {
  return `/api/users/${api.part(name)}`;
}

function groupUrl(name) {
  return `/api/groups/${api.part(name)}`;
}

function memberBoxes(legend, names, chosen) {
  if (!names.length) return h('p', { class: 'muted small' }, `${legend}: none to choose from.`);
  return h('fieldset', { class: 'choices' }, h('legend', {}, legend),
    names.map((name) => field(name, { type: 'checkbox', name: 'member', value: name, checked: chosen.includes(name) })));
}

function checked(form, name) {
  return [...form.querySelectorAll(`input[name="${name}"]:checked`)].map((box) => box.value);
}

function sameSet(a, b) {
  return a.length === b.length && a.every((one) => b.includes(one));
}

// The events after which the accounts are read again.
const accountEvents = ['user-added', 'user-deleted', 'user-changed', 'group-added', 'group-deleted', 'group-changed', 'resync'];

// While a dialog edits an account: apply(answer) gets each new reading of /api/users after a
// change event. Answers the function that stops it.
function followAccounts(apply) {
  const readAgain = async () => {
    try {
      apply(await api.get('/api/users'));
    } catch {
      // The engine is away or refuses: Save says so in its own words.
    }
  };
  const stops = accountEvents.map((name) => api.on(name, readAgain));
  return () => stops.forEach((stop) => stop());
}

// What a user's dialog shows, from a user of a reading and the groups to choose from.
function userValues(user, groups) {
  return {
    RealName: user.RealName || '',
    Description: user.Description || '',
    ...Object.fromEntries(userFlags.map(([key]) => [key, user[key] ? 1 : 0])),
    groups: user.groups || [],
    choices: groups.map((group) => group.Name),
  };
}

// The fields of a user's dialog; password (a field) comes after the description when given.
function userFields(values, password = null) {
  return [
    field('Real name', { name: 'RealName', value: values.RealName, autocomplete: 'off' }),
    field('Description', { name: 'Description', value: values.Description, autocomplete: 'off' }),
    password,
    h('fieldset', { class: 'choices' }, h('legend', {}, 'Account'),
      userFlags.map(([key, label, hint]) => field(label, { type: 'checkbox', name: key, checked: !!values[key] }, hint))),
    memberBoxes('Member of', values.choices, values.groups),
  ];
}

// Adds a user (user null) or edits one. While an edit is open the account is read again on
// every change event: the dialog follows it, or, once the person has changed something,
// keeps what they typed and says when the account changed meanwhile.
async function editUser(user, groups, reload) {
  const adding = !user;
  const fields = [];
  let kept = null;
  let stop = () => {};
  if (adding) {
    fields.push(field('Account name', { name: 'Name', required: true, autocomplete: 'off', autocapitalize: 'none', spellcheck: 'false' }),
      ...userFields(userValues({ AccountEnabled: 1 }, groups), field('Password', { name: 'password', type: 'password', autocomplete: 'new-password' },
        'Leave it empty for an account without a password.')));
  } else {
    kept = keptFields(userFields, `Discard the changes to ${user.Name}`);
    kept.show(userValues(user, groups));
    stop = followAccounts((answer) => {
      const now = (answer.users || []).find((one) => one.Name === user.Name);
      if (now) kept.show(userValues(now, answer.groups || []));
    });
    fields.push(kept.element, kept.buttons);
  }
  await formDialog({
    title: adding ? 'Add a user' : `Edit ${user.Name}`,
    submitText: adding ? 'Add user' : 'Save',
    fields,
    submit: async (form) => {
      const values = {
        RealName: form.elements.RealName.value,
        Description: form.elements.Description.value,
      };
      for (const [key] of userFlags) values[key] = form.elements[key].checked ? 1 : 0;
      const memberOf = checked(form, 'member');
      if (adding) {
        const name = form.elements.Name.value.trim();
        if (!name) throw new Error('Give the account a name.');
        const body = { Name: name, settings: values, groups: memberOf };
        if (form.elements.password.value) body.password = form.elements.password.value;
        await api.post('/api/users', body);
        notice(`User ${name} is added.`, { fade: 4000 });
      } else {
        // What the dialog shows overwrites the account as it was last read.
        const latest = kept.latest();
        const settings = {};
        for (const [key, value] of Object.entries(values)) if (latest[key] !== value) settings[key] = value;
        const changes = {};
        if (Object.keys(settings).length) changes.settings = settings;
        if (!sameSet(memberOf, latest.groups)) changes.groups = memberOf;
        if (Object.keys(changes).length) await api.put(userUrl(user.Name), changes);
        notice(`User ${user.Name} is changed.`, { fade: 4000 });
      }
      reload();
    },
  });
  stop();
}

function setPassword(user) {
  const own = user.Name === api.currentSession().user;
  const fields = [];
  if (own) fields.push(field('Current password', { name: 'old', type: 'password', autocomplete: 'current-password' }));
  fields.push(
    field('New password', { name: 'new', type: 'password', autocomplete: 'new-password' }),
    field('New password again', { name: 'again', type: 'password', autocomplete: 'new-password' }));
  return formDialog({
    title: own ? 'Change your password' : `Set the password of ${user.Name}`,
    submitText: 'Set password',
    fields,
    submit: async (form) => {
      if (form.elements.new.value !== form.elements.again.value) throw new Error('The two new passwords differ: type them again.');
      try {
        if (own) {
          await api.post('/api/password', { oldPassword: form.elements.old.value, newPassword: form.elements.new.value });
        } else {
          await api.post(`${userUrl(user.Name)}/password`, { password: form.elements.new.value });
        }
      } catch (failure) {
        throw new Error(failure.body && failure.body.title ? `${failure.body.title}: ${failure.message}` : failure.message);
      }
      notice(own ? 'Your password is changed.' : `The password of ${user.Name} is set.`, { fade: 4000 });
    },
  });
}

// What a group's dialog shows, from a group of a reading and the users to choose from.
function groupValues(group, users) {
  return { Description: group.Description || '', members: group.members || [], choices: users.map((user) => user.Name) };
}

function groupFields(values) {
  return [
    field('Description', { name: 'Description', value: values.Description, autocomplete: 'off' }),
    memberBoxes('Members', values.choices, values.members),
  ];
}

// Adds a group (group null) or edits one, an edit following the group as editUser() does.
async function editGroup(group, users, reload) {
  const adding = !group;
  const fields = [];
  let kept = null;
  let stop = () => {};
  if (adding) {
    fields.push(field('Group name', { name: 'Name', required: true, autocomplete: 'off' }), ...groupFields(groupValues({}, users)));
  } else {
    kept = keptFields(groupFields, `Discard the changes to group ${group.Name}`);
    kept.show(groupValues(group, users));
    stop = followAccounts((answer) => {
      const now = (answer.groups || []).find((one) => one.Name === group.Name);
      if (now) kept.show(groupValues(now, answer.users || []));
    });
    fields.push(kept.element, kept.buttons);
  }
  await formDialog({
    title: adding ? 'Add a group' : `Edit group ${group.Name}`,
    submitText: adding ? 'Add group' : 'Save',
    fields,
    submit: async (form) => {
      const members = checked(form, 'member');
      const description = form.elements.Description.value;
      if (adding) {
        const name = form.elements.Name.value.trim();
        if (!name) throw new Error('Give the group a name.');
        await api.post('/api/groups', { Name: name, members, settings: { Description: description } });
        notice(`Group ${name} is added.`, { fade: 4000 });
      } else {
        const latest = kept.latest();
        const changes = {};
        if (description !== latest.Description) changes.settings = { Description: description };
        if (!sameSet(members, latest.members)) changes.members = members;
        if (Object.keys(changes).length) await api.put(groupUrl(group.Name), changes);
        notice(`Group ${group.Name} is changed.`, { fade: 4000 });
      }
      reload();
    },
  });
  stop();
}

function remove(kind, name, url, reload) {
  return confirmDialog(`Delete ${kind} ${name}?`,
    kind === 'user' ? 'The account and its totals are removed; its machines are forgotten.' : 'The group is removed; its members stay.',
    'Delete', async () => {
      await api.del(url);
      notice(`The ${kind} ${name} is deleted.`, { fade: 4000 });
      reload();
    });
}

function userRows(users, groups, reload) {
  return users.map((user) => {
    const t = user.traffic || user;
    return h('tr', { dataset: { user: user.Name } },
      h('th', { scope: 'row', 'data-label': 'User' }, user.Name,
        user.AccountEnabled ? null : h('span', { class: 'tag' }, 'disabled'),
        user.UserMustChangePassword ? h('span', { class: 'tag' }, 'must change password') : null),
      h('td', { 'data-label': 'Real name' }, user.RealName || h('span', { class: 'muted' }, '—')),
      h('td', { 'data-label': 'Groups' }, (user.groups || []).join(', ') || h('span', { class: 'muted' }, '—')),
      h('td', { 'data-label': 'To clients', class: 'num', title: 'Bytes sent to this user’s client machines' }, bytes(t.ClientSendTraffic)),
      h('td', { 'data-label': 'From clients', class: 'num', title: 'Bytes received from this user’s client machines' }, bytes(t.ClientRecvTraffic)),
      h('td', { 'data-label': 'On line', class: 'num' }, duration(t.TimeOnLine)),
      h('td', { class: 'actions', 'data-label': '' },
        actionButton('Edit', () => editUser(user, groups, reload), { label: `Edit ${user.Name}` }),
        actionButton('Password…', () => setPassword(user), { label: `Set the password of ${user.Name}` }),
        actionButton('Delete', () => remove('user', user.Name, userUrl(user.Name), reload), { kind: 'danger-text', label: `Delete user ${user.Name}` })));
  });
}

function groupRows(groups, users, reload) {
  return groups.map((group) => h('tr', { dataset: { group: group.Name } },
    h('th', { scope: 'row', 'data-label': 'Group' }, group.Name),
    h('td', { 'data-label': 'Description' }, group.Description || h('span', { class: 'muted' }, '—')),
    h('td', { 'data-label': 'Members' }, (group.members || []).join(', ') || h('span', { class: 'muted' }, 'nobody')),
    h('td', { class: 'actions', 'data-label': '' },
      actionButton('Edit', () => editGroup(group, users, reload), { label: `Edit group ${group.Name}` }),
      actionButton('Delete', () => remove('group', group.Name, groupUrl(group.Name), reload), { kind: 'danger-text', label: `Delete group ${group.Name}` }))));
}

function table(label, headings, rows) {
  return h('div', { class: 'table-wrap' }, h('table', { class: 'list', 'aria-label': label },
    h('thead', {}, h('tr', {}, headings.map((t) => h('th', { scope: 'col', class: /^(To|From|On)/.test(t) ? 'num' : undefined }, t)),
      h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Actions')))),
    h('tbody', {}, rows)));
}

export async function mount(root) {
  let users = [];
  let groups = [];
  const usersHolder = h('div', {});
  const groupsHolder = h('div', {});
  const addUser = actionButton('Add user', () => editUser(null, groups, load), { kind: 'primary' });
  const addGroup = actionButton('Add group', () => editGroup(null, users, load));
  const buttons = h('div', { class: 'buttons' }, addUser, addGroup);
  const groupsCard = h('section', { class: 'card', 'aria-labelledby': 'groups-title' }, h('h2', { id: 'groups-title' }, 'Groups'), groupsHolder);
  fill(root,
    h('div', { class: 'page-head' }, h('h1', {}, 'Accounts'), buttons),
    h('section', { class: 'card', 'aria-labelledby': 'users-title' }, h('h2', { id: 'users-title' }, 'Users'), usersHolder),
    groupsCard);
  async function load() {
    try {
      ({ users = [], groups = [] } = await api.get('/api/users'));
    } catch (error) {
      // Nothing to show or change: only the engine's words stay.
      fill(usersHolder, h('p', { class: 'refusal' }, error.message));
      buttons.hidden = true;
      groupsCard.hidden = true;
      return;
    }
    buttons.hidden = false;
    groupsCard.hidden = false;
    fill(usersHolder, table('Users', ['User', 'Real name', 'Groups', 'To clients', 'From clients', 'On line'], userRows(users, groups, load)));
    fill(groupsHolder, groups.length ? table('Groups', ['Group', 'Description', 'Members'], groupRows(groups, users, load))
      : h('p', { class: 'muted' }, 'No groups.'));
  }
  await load();
  return accountEvents.map((name) => api.on(name, load));
}
