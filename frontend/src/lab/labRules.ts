// Lab e-mails: the contacts' search and specialties, template filling (each
// value escaped: only the practice logo is markup), the message parts and
// the password prompt of an account this workstation has no password for.
import { domainOf, profileOfDomain } from '../settings/mail/mailRules';

export interface LabContact {
  id: string;
  name: string;
  email: string;
  labName?: string | null;
  phone?: string | null;
  address?: string | null;
  specialty?: string | null;
  notes?: string | null;
  isFavorite?: boolean;
}
export interface LabTemplate {
  id: string;
  name: string;
  category?: string;
  subcategory?: string | null;
  subjectTemplate: string;
  bodyTemplate: string;
  isBuiltin?: boolean;
}

export const SPECIALTIES: { id: string; label: string; color: string }[] = [
  { id: 'general', label: 'Général', color: 'var(--text-secondary, #94a3b8)' },
  { id: 'prosthetic', label: 'Prothèse', color: '#3b82f6' },
  { id: 'orthodontics', label: 'Orthodontie', color: '#8b5cf6' },
  { id: 'implantology', label: 'Implantologie', color: '#10b981' },
  { id: 'other', label: 'Autre', color: '#f59e0b' },
];

export const STEPS = [
  { id: 'CONTACT', label: 'Contact' },
  { id: 'TEMPLATE', label: 'Modèle' },
  { id: 'COMPOSE', label: 'Message' },
  { id: 'CONFIRM', label: 'Envoi' },
] as const;
export type StepId = (typeof STEPS)[number]['id'];

export const PASSWORD_MISSING = '[PASSWORD_MISSING]';

export const DEFAULT_BODY = [
  '<p>Bonjour,</p>',
  '<p></p>',
  '<p>Cordialement,</p>',
  '<p>---------------</p>',
  '<p>{{practitioner_name}}</p>',
  '<p>{{cabinet_name}}</p>',
  '<p>{{#if cabinet_phone}}{{cabinet_phone}}{{/if}}</p>',
  '<p>{{#if cabinet_logo}}{{cabinet_logo}}{{/if}}</p>',
].join('');

export function filterContacts(list: LabContact[], q: string): { favorites: LabContact[]; others: LabContact[] } {
  const needle = q.trim().toLowerCase();
  const match = (c: LabContact) => !needle || [c.name, c.email, c.labName].some((v) => (v ?? '').toLowerCase().includes(needle));
  const kept = list.filter(match);
  return { favorites: kept.filter((c) => c.isFavorite), others: kept.filter((c) => !c.isFavorite) };
}

/** Templates grouped by sub-category ("Autre" when empty), groups sorted by name; built-in ones dropped. */
export function groupTemplates(list: LabTemplate[]): { name: string; items: LabTemplate[] }[] {
  const groups = new Map<string, LabTemplate[]>();
  for (const t of list) {
    if (t.isBuiltin) continue;
    const g = (t.subcategory ?? '').trim() || 'Autre';
    groups.set(g, [...(groups.get(g) ?? []), t]);
  }
  return [...groups.entries()].sort(([a], [b]) => a.localeCompare(b, 'fr')).map(([name, items]) => ({ name, items }));
}

export function escapeHtml(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

export type Variables = Record<string, string | null | undefined>;

/** The template with its {{#if}} blocks kept or dropped and every token replaced (values escaped, the logo as an image). */
export function fillTemplate(template: string, vars: Variables, html = true): string {
  const has = (k: string) => !!(vars[k] ?? '').toString().trim();
  let out = template.replace(/\{\{#if\s+(\w+)\s*\}\}([\s\S]*?)\{\{\/if\}\}/g, (_m, k: string, inner: string) => (has(k) ? inner : ''));
  out = out.replace(/\{\{\s*(\w+)\s*\}\}/g, (_m, k: string) => {
    const v = vars[k];
    if (!v) return '';
    if (k === 'cabinet_logo') return html && /^data:image\/[a-z+.-]+;base64,[A-Za-z0-9+/=]+$/.test(v) ? `<img src="${v}" alt="Logo" style="max-width:150px;max-height:60px" />` : '';
    return html ? escapeHtml(v) : v;
  });
  return out;
}

/** The variables of a message: the patient, the practitioner and the practice. */
export function messageVariables(v: { patientName?: string | null; practitioner?: { first_name?: string | null; last_name?: string | null } | null; cabinet?: { name?: string | null; address?: string | null; phone?: string | null } | null; logo?: string | null }): Variables {
  const pr = v.practitioner ? `${v.practitioner.first_name ?? ''} ${v.practitioner.last_name ?? ''}`.trim() : '';
  const out: Variables = {
    patient_name: v.patientName ?? '',
    practitioner_name: pr,
    cabinet_name: v.cabinet?.name ?? '',
    cabinet_address: v.cabinet?.address ?? '',
    cabinet_phone: v.cabinet?.phone ?? '',
    cabinet_logo: v.logo ?? '',
  };
  out.nom_patient = out.patient_name;
  out.nom_praticien = out.practitioner_name;
  out.nom_cabinet = out.cabinet_name;
  out.adresse_cabinet = out.cabinet_address;
  out.telephone_cabinet = out.cabinet_phone;
  return out;
}

/** Literal backslash-n pairs of a stored template become line breaks. */
export function unescapeNewlines(s: string): string {
  return s.replace(/\\n/g, '\n');
}

/** Whether an HTML body holds text outside its tags. */
export function htmlHasText(html: string): boolean {
  return html.replace(/<[^>]*>/g, '').replace(/&nbsp;/g, ' ').trim().length > 0;
}

export function htmlDocument(body: string): string {
  return `<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body style="font-family: Arial, sans-serif; font-size: 14px; color: #333; padding: 20px; line-height: 1.5;">${body}</body></html>`;
}

export function textPart(html: string): string {
  return html
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/<\/p>/gi, '\n')
    .replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, '\'')
    .replace(/&amp;/g, '&')
    .trim();
}

export function sentText(n: number, contactName: string): string {
  const s = n > 1 ? 's' : '';
  return `${n} photo${s} envoyée${s} à ${contactName}`;
}

/** The prompt's label for an account with no password here, and the provider's help page. */
export function passwordPrompt(account: { preset?: string | null; username?: string | null }): { label: string; placeholder: string; link: string | null } {
  const user = account.username ?? '';
  const preset = account.preset ?? 'custom';
  if (preset === 'gmail') return { label: `Mot de passe d'application Google pour ${user}`, placeholder: '16 caractères, sans espaces', link: 'https://myaccount.google.com/apppasswords' };
  if (preset === 'yahoo') return { label: `Mot de passe d'application Yahoo pour ${user}`, placeholder: 'Mot de passe', link: 'https://login.yahoo.com/account/security' };
  if (preset === 'outlook' || preset === 'office365') return { label: `Mot de passe d'application Microsoft pour ${user}`, placeholder: 'Mot de passe', link: 'https://account.live.com/proofs/AppPassword' };
  const profile = profileOfDomain(domainOf(user));
  if (profile?.help) return { label: `${profile.help.label} ${profile.label} pour ${user}`, placeholder: 'Mot de passe', link: profile.help.link ?? null };
  return { label: `Mot de passe SMTP pour ${user}`, placeholder: 'Mot de passe', link: null };
}

/** A send error: its text without the marker, and whether the password is missing. */
export function sendError(text: string): { text: string; passwordMissing: boolean } {
  if (!text.includes(PASSWORD_MISSING)) return { text, passwordMissing: false };
  return { text: text.replace(PASSWORD_MISSING, '').trim(), passwordMissing: true };
}
