// Enrichment of the patient cards, out of the way of the first drawing: the
// list is drawn from the patient records at once, then the cards that must
// be read again are enriched by small groups (two commands a patient, sent
// together in one message of the bridge), the rows on screen first.
import { bareCard, enrich, type PatientCard, type PatientDetails, type PatientRecord, type SessionSummary } from './workspace';

export type Invoke = <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;

export interface CardCache {
  get(id: string): { key: string; card: PatientCard } | undefined;
  set(id: string, value: { key: string; card: PatientCard }): void;
}

export interface EnrichmentOptions {
  invoke: Invoke;
  cache: CardCache;
  now: () => number;
  /** Called once a patient's enrichment failed (the card keeps zero counts). */
  onFailure: (id: string, error: unknown) => void;
  /** Cards enriched since the last call (several groups may be handed at once). */
  onCards: (cards: PatientCard[]) => void;
  /** Patients of one group (one message of the bridge). */
  group?: number;
}

/**
 * One run over the patients to enrich. `want` moves patients to the front
 * (the rows drawn now); `cancel` stops it after the group in flight (a newer
 * load started). `done` resolves with the number of commands sent, or null
 * once cancelled.
 */
export class EnrichmentRun {
  private pending: Map<string, { record: PatientRecord; key: string }>;
  private wanted: string[] = [];
  private cancelled = false;
  private commands = 0;
  readonly done: Promise<number | null>;

  constructor(
    todo: { record: PatientRecord; key: string }[],
    private readonly o: EnrichmentOptions,
  ) {
    this.pending = new Map(todo.map((t) => [t.record.id, t]));
    this.done = Promise.resolve().then(() => this.loop());
  }

  get remaining(): number {
    return this.pending.size;
  }

  isPending(id: string): boolean {
    return this.pending.has(id);
  }

  want(ids: readonly string[]): void {
    for (const id of ids) if (this.pending.has(id)) this.wanted.push(id);
  }

  cancel(): void {
    this.cancelled = true;
  }

  private next(n: number): { record: PatientRecord; key: string }[] {
    const out: { record: PatientRecord; key: string }[] = [];
    const take = (id: string) => {
      const t = this.pending.get(id);
      if (!t) return;
      this.pending.delete(id);
      out.push(t);
    };
    while (out.length < n && this.wanted.length) take(this.wanted.shift()!);
    for (const id of this.pending.keys()) {
      if (out.length >= n) break;
      take(id);
    }
    return out;
  }

  private async loop(): Promise<number | null> {
    const size = Math.max(1, this.o.group ?? 100);
    while (this.pending.size && !this.cancelled) {
      const group = this.next(size);
      const now = this.o.now();
      this.commands += group.length * 2;
      const cards = await Promise.all(
        group.map(async ({ record, key }) => {
          try {
            const [sessions, details] = await Promise.all([
              this.o.invoke<SessionSummary[]>('session_list_by_patient', { patientId: record.id }),
              this.o.invoke<PatientDetails>('patient_get', { id: record.id }),
            ]);
            const card = enrich(record, Array.isArray(sessions) ? sessions : [], details ?? null, now);
            this.o.cache.set(record.id, { key, card });
            return card;
          } catch (e) {
            this.o.onFailure(record.id, e);
            return bareCard(record, now);
          }
        }),
      );
      if (this.cancelled) return null;
      this.o.onCards(cards);
    }
    return this.cancelled ? null : this.commands;
  }
}
